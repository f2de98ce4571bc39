// Frame-header, Xing/Info/LAME/VBRI and container-magic parsing of untrusted bytes.
#include "KestruneCore/Services/Probe/ContainerProber.h"
#include "KestruneCore/Services/Probe/ID3Helpers.h"
#include "KestruneCore/Services/Probe/MP3HeaderParser.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The results are thrown away and nothing is caught, so these parsers have to answer bad bytes
// through their return values: an exception that escapes ends the run just as a crash does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    (void)KestruneCore::MP3HeaderParser().parseAudioStart(bytes);
    (void)KestruneCore::MP3HeaderParser::gaplessSampleCount(bytes);
    (void)KestruneCore::ContainerProber::probe(bytes);
    (void)KestruneCore::ContainerProber::isADTSHeader(bytes);
    (void)KestruneCore::ID3Helpers::id3v2TagSize(data, size);
    return 0;
}
