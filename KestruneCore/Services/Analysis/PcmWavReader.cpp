#include "KestruneCore/Services/Analysis/PcmWavReader.h"

#include "KestruneSupport/ReadOnlyFile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace KestruneCore {

namespace {

// Bytes read per step.
constexpr std::int64_t kStepBytes = 64 << 10;

static_assert(std::endian::native == std::endian::little, "WAV samples are read in place as little-endian");

std::uint32_t le16(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}
std::uint32_t le32(const std::uint8_t* p) {
    return le16(p) | le16(p + 2) << 16;
}

// The sample layout a "fmt " chunk describes, when it is one this reader takes.
struct Format {
    int channels = 0;
    int rate = 0;
    int bytesPerSample = 0;
    bool isFloat = false;
};

std::optional<Format> parseFormat(std::span<const std::uint8_t> fmt) {
    if (fmt.size() < 16)
        return std::nullopt;
    std::uint32_t tag = le16(fmt.data());
    const std::uint32_t bits = le16(fmt.data() + 14);
    constexpr std::uint32_t kExtensible = 0xFFFE;
    if (tag == kExtensible) {
        // The real sample type is the first two bytes of the sub-format; samples that leave bits of
        // their container unused are left to the general reader.
        if (fmt.size() < 40 || le16(fmt.data() + 18) != bits)
            return std::nullopt;
        tag = le16(fmt.data() + 24);
    }
    Format f;
    f.channels = static_cast<int>(le16(fmt.data() + 2));
    f.rate = static_cast<int>(le32(fmt.data() + 4));
    f.bytesPerSample = static_cast<int>(bits / 8);
    f.isFloat = tag == 3;
    const bool integer = tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool floating = f.isFloat && bits == 32;
    const bool aligned = le16(fmt.data() + 12) == static_cast<std::uint32_t>(f.channels * f.bytesPerSample);
    if (!(integer || floating) || !aligned || f.channels < 1 || f.channels > 64 || f.rate <= 0)
        return std::nullopt;
    return f;
}

// Integer samples of `bytes` bytes each, scaled as FFmpeg's decoder and our conversion of its output
// scale them: 8-bit unsigned around 128, 16-bit over 32768, 24- and 32-bit as 32-bit values over 2^31.
void convert(const std::uint8_t* in, std::size_t count, int bytes, bool isFloat, float* out) {
    switch (bytes) {
    case 1:
        for (std::size_t i = 0; i < count; ++i)
            out[i] = (static_cast<float>(in[i]) - 128.0f) * (1.0f / 128.0f);
        return;
    case 2:
        for (std::size_t i = 0; i < count; ++i) {
            std::int16_t v;
            std::memcpy(&v, in + 2 * i, 2);
            out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
        }
        return;
    case 3:
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* p = in + 3 * i;
            const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                     static_cast<std::uint32_t>(p[1]) << 16 |
                                                     static_cast<std::uint32_t>(p[2]) << 24);
            out[i] = static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
        }
        return;
    default:
        if (isFloat) {
            std::memcpy(out, in, count * 4);
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            std::int32_t v;
            std::memcpy(&v, in + 4 * i, 4);
            out[i] = static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
        }
    }
}

} // namespace

std::optional<PcmWavReader> PcmWavReader::open(const std::filesystem::path& path) {
    PcmWavReader r;
    try {
        r.file_ = std::make_unique<KestruneSupport::ReadOnlyFile>(path);
    } catch (const KestruneSupport::FileOpError&) {
        return std::nullopt;
    }
    const KestruneSupport::ReadOnlyFile& file = *r.file_;
    const auto size = static_cast<std::int64_t>(file.size());
    std::array<std::uint8_t, 12> head{};
    if (file.readAt(0, head) != head.size() || std::memcmp(head.data(), "RIFF", 4) != 0 ||
        std::memcmp(head.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    std::optional<Format> format;
    std::int64_t offset = 12;
    std::array<std::uint8_t, 8> chunk{};
    // A bounded walk: real files have a handful of chunks before "data".
    for (int i = 0; i < 64 && offset < size && file.readAt(offset, chunk) == chunk.size(); ++i) {
        const std::int64_t length = le32(chunk.data() + 4);
        if (std::memcmp(chunk.data(), "fmt ", 4) == 0) {
            std::array<std::uint8_t, 40> fmt{};
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, fmt.size()));
            if (file.readAt(offset + 8, std::span(fmt).first(want)) != want)
                return std::nullopt;
            format = parseFormat(std::span(fmt).first(want));
        } else if (std::memcmp(chunk.data(), "data", 4) == 0) {
            // 0 and 0xFFFFFFFF mean "unknown" (streamed or RF64-style writers); a cut file's declared
            // length runs past its end. Both are the general reader's, which knows their ways.
            if (!format || length == 0 || length == 0xFFFFFFFF || offset + 8 + length > size)
                return std::nullopt;
            r.channels_ = format->channels;
            r.rate_ = format->rate;
            r.bytesPerSample_ = format->bytesPerSample;
            r.float_ = format->isFloat;
            r.dataOffset_ = offset + 8;
            r.length_ = length / (format->channels * format->bytesPerSample);
            return r.length_ > 0 ? std::optional<PcmWavReader>(std::move(r)) : std::nullopt;
        }
        offset += 8 + length + (length & 1);
    }
    return std::nullopt;
}

PcmWavReader::~PcmWavReader() = default;
PcmWavReader::PcmWavReader(PcmWavReader&&) noexcept = default;
PcmWavReader& PcmWavReader::operator=(PcmWavReader&&) noexcept = default;

bool PcmWavReader::seek(std::int64_t frame) {
    if (frame < 0 || frame > length_)
        return false;
    position_ = frame;
    return true;
}

std::int64_t PcmWavReader::readInto(std::int64_t frames, float* dst) {
    const std::size_t frameBytes =
        static_cast<std::size_t>(channels_) * static_cast<std::size_t>(bytesPerSample_);
    // In steps that keep the bytes in the processor's cache between the read and the conversion.
    const std::int64_t step = std::max<std::int64_t>(1, kStepBytes / static_cast<std::int64_t>(frameBytes));
    std::int64_t done = 0;
    while (!failed_ && done < frames && position_ < length_) {
        const std::int64_t want = std::min({frames - done, length_ - position_, step});
        const std::size_t bytes = static_cast<std::size_t>(want) * frameBytes;
        bytes_.resize(std::max(bytes_.size(), bytes));
        const std::size_t got = file_->readAt(dataOffset_ + position_ * static_cast<std::int64_t>(frameBytes),
                                              std::span(bytes_).first(bytes));
        failed_ = got < bytes;
        const std::size_t whole = got / frameBytes;
        convert(bytes_.data(), whole * static_cast<std::size_t>(channels_), bytesPerSample_, float_,
                dst + done * channels_);
        position_ += static_cast<std::int64_t>(whole);
        done += static_cast<std::int64_t>(whole);
    }
    return done;
}

} // namespace KestruneCore
