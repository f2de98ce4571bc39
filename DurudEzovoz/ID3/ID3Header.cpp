/*
 * Decodes the ten bytes that open a tag into version, flags and body size, testing length, marker,
 * version and size bytes in that order, so the first failed test decides which error is thrown.
 */
#include "DurudEzovoz/ID3/ID3Header.h"

#include <fmt/format.h>

#include "DurudEzovoz/ID3/ID3Error.h"

namespace DurudEzovoz {

ID3TagFlags::ID3TagFlags(std::uint8_t raw, ID3Version version)
    : unsynchronization(raw & 0x80), extendedHeader(raw & 0x40), experimental(raw & 0x20),
      footer(version == ID3Version::v2_4 && (raw & 0x10)) {}

ID3Header ID3Header::parse(ByteView d) {
    if (d.size() < 10)
        throw ID3Error::invalidHeader(fmt::format("Data too short: {} bytes, need 10.", d.size()));
    if (!(d[0] == 'I' && d[1] == 'D' && d[2] == '3'))
        throw ID3Error::noTag();
    ID3Header h;
    if (d[3] == 4)
        h.version = ID3Version::v2_4;
    else if (d[3] == 3)
        h.version = ID3Version::v2_3;
    else
        throw ID3Error::unsupportedVersion(d[3], d[4]);
    h.flags = ID3TagFlags(d[5], h.version);
    if ((d[6] | d[7] | d[8] | d[9]) & 0x80)
        throw ID3Error::invalidSyncsafeInteger();
    // Each size byte carries seven bits: 00 00 02 01 gives 2 * 128 + 1 = 257.
    h.tagSize = (std::uint32_t(d[6]) << 21) | (std::uint32_t(d[7]) << 14) | (std::uint32_t(d[8]) << 7) | d[9];
    return h;
}

} // namespace DurudEzovoz
