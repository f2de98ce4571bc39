/*
 * The path versions of parse and gaplessSampleCount load one block of bytes from just past the
 * ID3v2 tag and hand it to the span versions, which do the parsing without touching a file. Those
 * find the first frame sync, insist on Layer III, work out the length of the side information and
 * look for a tag right behind it. Offsets then count from the tag's magic (f) or from the
 * encoder's version string (l). Both span versions walk this layout with their own code, so a
 * change to the offsets has to be made in each.
 */
#include "KestruneCore/Services/Probe/MP3HeaderParser.h"

#include "KestruneCore/Services/Probe/ID3Helpers.h"
#include "KestruneSupport/ReadOnlyFile.h"

#include <array>
#include <cstring>
#include <optional>
#include <fmt/format.h>
#include <vector>

namespace KestruneCore {

namespace {

// There is no bounds check here: the caller must already know that four bytes exist at this
// offset. The casts widen each byte before its shift, since a byte of 0x80 or more moved up by 24
// would not fit a signed int.
std::uint32_t readUInt32BE(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

// The size test runs before memcmp, so an offset beyond the end simply gives false. The magic must
// be at least four characters long.
bool magicAt(std::span<const std::uint8_t> b, std::size_t at, const char* magic) {
    return at + 4 <= b.size() && std::memcmp(b.data() + at, magic, 4) == 0;
}

// A sync is eleven set bits: 0xFF, then a byte with its top three bits set. The third test drops
// bit rate index 15, which no valid header has, so FF FB 90 matches and FF FB F0 does not.
std::optional<std::size_t> findMP3Sync(std::span<const std::uint8_t> b, std::size_t from,
                                       std::size_t maxSlop) {
    if (b.size() < 4)
        return std::nullopt;
    // The size check above keeps this unsigned subtraction from wrapping. Stopping four bytes
    // short means the whole header of any match lies inside the span.
    const std::size_t end = std::min(from + maxSlop, b.size() - 4);
    for (std::size_t i = from; i < end; ++i)
        if (b[i] == 0xFF && b[i + 1] >= 0xE0 && b[i + 2] <= 0xEF)
            return i;
    return std::nullopt;
}

// Printable ASCII up to the first NUL; nullopt when empty or when any byte is not printable.
std::optional<std::string> asciiString(std::span<const std::uint8_t> b) {
    std::string s;
    for (std::uint8_t c : b) {
        if (c == 0)
            break;
        if (c < 0x20 || c > 0x7E)
            return std::nullopt;
        s.push_back(static_cast<char>(c));
    }
    if (s.empty())
        return std::nullopt;
    return s;
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The version field can hold other bytes that happen to be printable, so text counts as an encoder
// only with one of these prefixes.
bool looksLikeEncoder(const std::string& s) {
    for (const char* p : {"LAME", "L3.", "Lavc", "Lavf", "MP3PRO", "FhG", "Xing", "Lame"})
        if (startsWith(s, p))
            return true;
    return false;
}

// Here l is the offset of the nine-byte version string, and the fields sit at fixed distances from
// it. If the span ends too early, info stays as it was; a zero low-pass or bit rate byte leaves
// its field unset.
void parseLAMEExtension(std::span<const std::uint8_t> b, std::size_t l, EncoderInfo& info) {
    if (l + 28 >= b.size())
        return;
    // Only the low four bits are the method. A value without a known method leaves the choice to
    // the fallback at the end of parseXingTag.
    if (auto method = vbrMethodFromRawValue(b[l + 9] & 0x0F))
        info.vbrMethod = *method;
    // The byte counts in steps of 100 Hz, so 190 gives 19000 Hz.
    if (b[l + 10] != 0)
        info.lowpassHz = static_cast<std::int64_t>(b[l + 10]) * 100;
    if (b[l + 20] != 0)
        info.abrTargetKbps = b[l + 20];
    // Bits 11-13 carry the surround mode and the top two are unused: only 11 bits name the preset.
    const auto code = static_cast<std::uint16_t>((b[l + 26] << 8 | b[l + 27]) & 0x7FF);
    info.presetName = MP3HeaderParser::lamePresetName(code);
}

// The caller must have checked that f + 8 bytes exist, because the flags are read at once.
std::optional<EncoderInfo> parseXingTag(std::span<const std::uint8_t> b, std::size_t f, bool isInfo) {
    EncoderInfo info;
    const std::uint32_t flags = readUInt32BE(b, f + 4);
    // Optional fields follow the flags in bit order with no gaps, so the cursor moves only over
    // those present. With all four flags set, the version string starts at f + 8 + 4 + 4 + 100 + 4
    // = f + 120; with only the frame count it starts at f + 12.
    std::size_t cursor = f + 8;
    if ((flags & 0x1) && cursor + 4 <= b.size()) {
        info.totalFrames = readUInt32BE(b, cursor);
        cursor += 4;
    }
    if ((flags & 0x2) && cursor + 4 <= b.size()) {
        info.totalBytes = readUInt32BE(b, cursor);
        cursor += 4;
    }
    if (flags & 0x4)
        cursor += 100;
    if (flags & 0x8)
        cursor += 4;
    const std::size_t l = cursor;
    // The flags may push l past the end of the data, so this must hold before subspan is called.
    // When it fails, the counts read so far are still returned.
    if (l + 36 <= b.size()) {
        auto version = asciiString(b.subspan(l, 9));
        if (version && looksLikeEncoder(*version)) {
            info.encoderString = *version;
            // Other recognised encoders give only their name; the bytes after it are not read as a
            // LAME extension.
            if (startsWith(*version, "LAME") || startsWith(*version, "L3.") || startsWith(*version, "Lavc"))
                parseLAMEExtension(b, l, info);
        }
    }
    // The magic decides only when the extension named no method: Info marks a constant bit rate,
    // Xing a variable one.
    if (info.vbrMethod == VBRMethod::unknown)
        info.vbrMethod = isInfo ? VBRMethod::cbr : VBRMethod::vbrMTRH;
    return info;
}

std::optional<EncoderInfo> parseVBRITag(std::span<const std::uint8_t> b, std::size_t f) {
    if (f + 26 >= b.size())
        return std::nullopt;
    EncoderInfo info;
    info.encoderString = "Fraunhofer (VBRI)";
    info.vbrMethod = VBRMethod::vbrMTRH;
    // The byte count follows the magic and three two-byte fields, hence offset 10. Zero is treated
    // as not stated.
    if (const std::uint32_t bytes = readUInt32BE(b, f + 10); bytes != 0)
        info.totalBytes = bytes;
    return info;
}

} // namespace

// Code 0 and unlisted codes above 320 give nullopt. Unlisted codes below 320 are read as a bit
// rate, so 192 becomes "ABR 192 kbps".
std::optional<std::string> MP3HeaderParser::lamePresetName(std::uint16_t code) {
    switch (code) {
    case 0:
        return std::nullopt;
    case 320:
        return "320 CBR";
    case 410:
        return "V9";
    case 420:
        return "V8";
    case 430:
        return "V7";
    case 440:
        return "V6";
    case 450:
        return "V5";
    case 460:
        return "V4";
    case 470:
        return "V3";
    case 480:
        return "V2 / Standard";
    case 490:
        return "V1";
    case 500:
        return "V0 / Extreme";
    case 1000:
        return "r3mix";
    case 1001:
        return "Standard";
    case 1002:
        return "Extreme";
    case 1003:
        return "Insane (320 CBR)";
    case 1004:
        return "Standard (fast)";
    case 1005:
        return "Extreme (fast)";
    case 1006:
        return "Medium";
    case 1007:
        return "Medium (fast)";
    default:
        break;
    }
    // LAME keeps 8 to 320 for average bit rates, named by their target.
    if (code >= 1 && code < 320)
        return fmt::format("ABR {} kbps", code);
    return std::nullopt;
}

std::optional<EncoderInfo> MP3HeaderParser::parseAudioStart(std::span<const std::uint8_t> b) const {
    if (b.size() < 65)
        return std::nullopt;
    const auto sync = findMP3Sync(b, 0, kMaxSyncSlop);
    if (!sync || *sync + 4 >= b.size())
        return std::nullopt;
    const std::uint8_t b1 = b[*sync + 1];
    // Layer III has the layer bits 01, as in 0xFB & 0x06 = 0x02. Only the first sync is judged: if
    // it belongs to another layer, the search does not go on.
    if ((b1 & 0x06) != 0x02)
        return std::nullopt;
    const bool mpeg1 = (b1 & 0x18) == 0x18;
    const bool mono = (b[*sync + 3] >> 6) == 3;
    // The tag lies where the frame's audio data would start, after the side information. For FF FB
    // 90 C0 (MPEG-1, mono) that is 4 + 17 = 21 bytes after the sync; for stereo it is 36.
    const std::size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const std::size_t f = *sync + 4 + side;
    // This guarantees the flags that parseXingTag reads without a check of its own.
    if (f + 8 < b.size()) {
        if (magicAt(b, f, "Xing"))
            return parseXingTag(b, f, false);
        if (magicAt(b, f, "Info"))
            return parseXingTag(b, f, true);
    }
    // Fraunhofer's encoder puts VBRI 32 bytes after the header whatever the side information.
    const std::size_t v = *sync + 4 + 32;
    if (magicAt(b, v, "VBRI"))
        return parseVBRITag(b, v);
    return std::nullopt;
}

namespace {

// The examined bytes after the ID3v2 tag; nullopt when the file cannot be opened.
std::optional<std::vector<std::uint8_t>> readAudioStart(const std::filesystem::path& url) {
    // Held outside the try block so that the file stays open, and its descriptor valid, for both
    // reads below.
    std::optional<KestruneSupport::ReadOnlyFile> file;
    try {
        file.emplace(url);
    } catch (const KestruneSupport::FileOpError&) {
        return std::nullopt;
    }
    const int fd = file->fd();
    std::array<std::uint8_t, 10> head{};
    // Ten bytes are the full ID3v2 header, enough to learn where the tag ends.
    const std::size_t headBytes = KestruneSupport::preadFully(fd, 0, head);
    const std::int64_t start = ID3Helpers::id3v2TagSize(head.data(), headBytes);
    std::vector<std::uint8_t> bytes(MP3HeaderParser::kExaminedBytes);
    // Shrinks the buffer to what was really read. The parsers take b.size() as the end of the
    // data, so zeros left over from a short file would pass for content.
    bytes.resize(KestruneSupport::preadFully(fd, start, bytes));
    return bytes;
}

} // namespace

std::optional<EncoderInfo> MP3HeaderParser::parse(const std::filesystem::path& url) const {
    auto bytes = readAudioStart(url);
    if (!bytes)
        return std::nullopt;
    return parseAudioStart(*bytes);
}

std::optional<std::int64_t> MP3HeaderParser::gaplessSampleCount(const std::filesystem::path& url) {
    auto bytes = readAudioStart(url);
    if (!bytes)
        return std::nullopt;
    return gaplessSampleCount(*bytes);
}

std::optional<std::int64_t> MP3HeaderParser::gaplessSampleCount(std::span<const std::uint8_t> b) {
    const auto sync = findMP3Sync(b, 0, kMaxSyncSlop);
    if (!sync || *sync + 4 >= b.size() || (b[*sync + 1] & 0x06) != 0x02)
        return std::nullopt;
    const bool mpeg1 = (b[*sync + 1] & 0x18) == 0x18;
    const bool mono = (b[*sync + 3] >> 6) == 3;
    const std::size_t f = *sync + 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    // Twelve bytes cover the magic, the flags and the frame count, which is therefore safe to read
    // at f + 8 once its flag is known to be set.
    if (f + 12 > b.size() || !(magicAt(b, f, "Xing") || magicAt(b, f, "Info")))
        return std::nullopt;
    const std::uint32_t flags = readUInt32BE(b, f + 4);
    if (!(flags & 0x1))
        return std::nullopt;
    const std::int64_t frames = readUInt32BE(b, f + 8);
    std::size_t l = f + 12;
    l += (flags & 0x2) ? 4 : 0;
    l += (flags & 0x4) ? 100 : 0;
    l += (flags & 0x8) ? 4 : 0;
    // The last byte needed is l + 23, so a shorter extension is enough here than in parseXingTag.
    if (l + 24 > b.size())
        return std::nullopt;
    const auto version = asciiString(b.subspan(l, 9));
    if (!version ||
        !(startsWith(*version, "LAME") || startsWith(*version, "L3.") || startsWith(*version, "Lavc")))
        return std::nullopt;
    // Delay and padding are 12 bits each, packed into three bytes. For 24 05 40 the delay is 0x240
    // = 576 and the padding 0x540 = 1344; 1000 MPEG-1 frames then give 1152000 - 576 - 1344 =
    // 1150080 samples.
    const std::int64_t delay = static_cast<std::int64_t>(b[l + 21]) << 4 | b[l + 22] >> 4;
    const std::int64_t padding = static_cast<std::int64_t>(b[l + 22] & 0x0F) << 8 | b[l + 23];
    const std::int64_t samples = frames * (mpeg1 ? 1152 : 576) - delay - padding;
    if (frames <= 0 || samples <= 0)
        return std::nullopt;
    return samples;
}

} // namespace KestruneCore
