/*
 * Converts raw text bytes to UTF-8 strings and rejects malformed input as a whole. UTF-8 input is
 * only validated and then copied unchanged, while UTF-16 is decoded unit by unit and re-encoded
 * through appendUTF8.
 */
#include "DurudEzovoz/MP4/MP4Text.h"

namespace DurudEzovoz::mp4text {

namespace {
// Does no validation itself: decodeUTF16BE has already ruled out lone surrogates, and a surrogate
// pair cannot exceed 0x10FFFF.
void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}
} // namespace

std::optional<std::string> decodeUTF8(ByteView bytes) {
    std::size_t i = 0, n = bytes.size();
    while (i < n) {
        std::uint8_t b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // The smallest code point that needs this length; anything below it is an overlong form.
        // C1 BF would decode to 0x7F, under 0x80, and is refused.
        char32_t cp, min;
        if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end fails.
        if (i + len > n)
            return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return std::nullopt;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        i += len;
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::string> decodeUTF16BE(ByteView bytes) {
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    std::size_t i = 0;
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
        i = 2;
    while (i < bytes.size()) {
        char32_t u = be16(&bytes[i]);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 2 > bytes.size())
                return std::nullopt;
            char32_t low = be16(&bytes[i]);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            i += 2;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            // A low half with no high half before it.
            return std::nullopt;
        }
        appendUTF8(out, u);
    }
    return out;
}

} // namespace DurudEzovoz::mp4text
