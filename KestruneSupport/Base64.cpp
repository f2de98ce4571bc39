/*
 * Converts between raw bytes and Base64 text by regrouping bits: three bytes make one 24-bit
 * number that is cut into four 6-bit values, and decoding runs the same steps backwards. Encoding
 * cannot reject its input, while decoding strips whitespace first and then gives up at the first
 * character or padding that does not fit.
 */
#include "KestruneSupport/Base64.h"

namespace KestruneSupport {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: the offsets 0, 26, 52, 62 and 63 must follow its order. '=' gives -1 too,
// so the decoder handles padding before calling this.
int decodeChar(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
} // namespace

std::string base64Encode(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over. The single byte 0x4D gives v = 0x4D0000, hence the values 19
    // and 16 and the text "TQ==".
    if (size_t rest = data.size() - i; rest > 0) {
        std::uint32_t v = data[i] << 16;
        if (rest == 2)
            v |= data[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
            clean += c;
    // Checked after stripping, so line breaks do not count. Empty text passes and yields an empty
    // vector, not nullopt.
    if (clean.size() % 4 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(clean.size() / 4 * 3);
    for (size_t i = 0; i < clean.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = clean[i + k];
            if (c == '=') {
                // Padding only in the last group's final one or two places.
                if (i + 4 != clean.size() || k < 2)
                    return std::nullopt;
                v[k] = 0;
                ++pad;
            } else {
                if (pad > 0)
                    return std::nullopt;
                v[k] = decodeChar(c);
                if (v[k] < 0)
                    return std::nullopt;
            }
        }
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back((n >> 16) & 0xFF);
        // Each '=' stands for one byte that was not there: "TQ==" has pad 2 and yields only 0x4D.
        if (pad < 2)
            out.push_back((n >> 8) & 0xFF);
        if (pad < 1)
            out.push_back(n & 0xFF);
    }
    return out;
}

} // namespace KestruneSupport
