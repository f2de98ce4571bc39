/*
 * Converts between UTF-8 and Unicode scalars and compares texts by meaning instead of by bytes.
 * The comparisons try the cheap answers first, identical bytes and then pure ASCII, and only turn
 * to Unicode normalisation when these cannot decide. The well-formedness check shares the strict
 * decoder, so both accept exactly the same input.
 */
#include "DurudEzovoz/Model/Text.h"

#include <algorithm>

#include "KestruneSupport/Unicode.h"

namespace DurudEzovoz {

namespace {
bool isASCII(std::string_view s) {
    // The cast matters where char is signed: byte 0x80 would otherwise be negative and pass as
    // ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
} // namespace

std::optional<std::u32string> decodeUTF8(std::string_view s) {
    std::u32string out;
    // Each scalar takes at least one byte, so the byte count is enough capacity.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        int len;
        char32_t v;
        // Smallest scalar that really needs this length. It exposes overlong forms: C0 80 decodes
        // to 0, which is below 0x80.
        char32_t min;
        if ((c & 0xE0) == 0xC0) {
            len = 2, v = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, v = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, v = c & 0x07, min = 0x10000;
        } else {
            // A continuation byte in lead position (0x80 to 0xBF) or a byte from 0xF8 up starts no
            // valid sequence.
            return std::nullopt;
        }
        // Must come before the loop, which would otherwise read past the end of a truncated
        // sequence.
        if (i + static_cast<std::size_t>(len) > s.size())
            return std::nullopt;
        for (int k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80)
                return std::nullopt;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            v = (v << 6) | (cc & 0x3F);
        }
        // Well-shaped bytes can still hold a forbidden value: F4 90 80 80 gives 0x110000.
        if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return std::nullopt;
        out.push_back(v);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

bool isWellFormedUTF8(std::string_view s) {
    // Plain ASCII finishes without allocating; the first other byte hands the whole text to the
    // decoder.
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return decodeUTF8(s).has_value();
    return true;
}

// Expects a valid scalar, as the value is not checked. U+20AC takes the three-byte branch and
// yields E2 82 AC.
void appendUTF8(std::string& out, char32_t v) {
    if (v < 0x80) {
        out += static_cast<char>(v);
    } else if (v < 0x800) {
        out += static_cast<char>(0xC0 | (v >> 6));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        out += static_cast<char>(0xE0 | (v >> 12));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (v >> 18));
        out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    }
}

bool textEqual(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    // Pure ASCII texts have one canonical form: bytes decide without normalising.
    if (isASCII(a) && isASCII(b))
        return false;
    return KestruneSupport::canonicallyEqual(a, b);
}

bool textEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value())
        return false;
    // Presence already matches here, so an empty a means both are empty.
    return !a || textEqual(*a, *b);
}

bool textMapEqual(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    if (a == b)
        return true;
    auto normalised = [](const std::map<std::string, std::string>& m) {
        std::map<std::string, std::string> out;
        // Both keys and values are normalised. If two keys of one map become the same, the later
        // one in map order replaces the earlier.
        for (const auto& [k, v] : m)
            out[KestruneSupport::toNFC(k)] = KestruneSupport::toNFC(v);
        return out;
    };
    return normalised(a) == normalised(b);
}

} // namespace DurudEzovoz
