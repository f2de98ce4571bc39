// Library values read from outside: JSON forms, run-length hash bytes and name texts.
// None of them may crash; JSON readers may only throw DecodingError or a JSON error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KestruneCore/Models/Source.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Database/HashRLE.h"
#include "KestruneCore/Services/Library/NameKeyNormalizer.h"

using namespace KestruneCore;

namespace {

// The value goes from JSON to T, back to JSON and into T again, so the second read sees what the
// writer made. Any exception other than the two caught here escapes and ends the run.
template <class T> void decodeAndRoundTrip(const KestruneSupport::Json& j) {
    try {
        const T value = j.get<T>();
        const KestruneSupport::Json again = value;
        (void)again.get<T>();
    } catch (const DecodingError&) {
    } catch (const KestruneSupport::Json::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The remainder picks the target: 0 and 3 reach the hash decoder, 1 and 4 the name key, 2 and
    // 5 the JSON readers.
    const std::uint8_t selector = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (selector % 3) {
    case 0: {
        const auto hashes = HashRLE::decode({data + 1, size - 1});
        // Decoded hashes are compared, not bytes, so the encoder is free to pack the runs
        // differently from the input.
        if (HashRLE::decode(HashRLE::encode(hashes)) != hashes)
            __builtin_trap();
        break;
    }
    case 1: {
        const auto half = text.size() / 2;
        (void)NameKeyNormalizer::key(text.substr(0, half), text.substr(half));
        break;
    }
    default: {
        // With exceptions switched off, malformed text comes back as a discarded value.
        const KestruneSupport::Json j = KestruneSupport::Json::parse(text, nullptr, false);
        if (j.is_discarded())
            break;
        decodeAndRoundTrip<Track>(j);
        decodeAndRoundTrip<Source>(j);
        decodeAndRoundTrip<EncoderInfo>(j);
        decodeAndRoundTrip<MusicalKey>(j);
        decodeAndRoundTrip<GradingSettings>(j);
        break;
    }
    }
    return 0;
}
