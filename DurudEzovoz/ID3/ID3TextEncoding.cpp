/*
 * Converts between the program's UTF-8 strings and the four text encodings of ID3 frames. encode
 * and decode pick the conversion from the encoding value, and both UTF-16 forms share one helper
 * per direction that differs only in byte order and mark. The directions fail differently: decode
 * throws on bytes it cannot read, while encode returns an empty result for text that does not fit.
 */
#include "DurudEzovoz/ID3/ID3TextEncoding.h"

#include "DurudEzovoz/ID3/ID3Error.h"
#include "DurudEzovoz/Model/Text.h"

namespace DurudEzovoz {

std::optional<ID3TextEncoding> id3TextEncodingFromRawValue(std::uint8_t raw) {
    // The enum has the values 0 to 3, so a cast of anything higher would match no case in encode
    // or decode.
    if (raw > 3)
        return std::nullopt;
    return static_cast<ID3TextEncoding>(raw);
}

namespace {

void appendUnit(Bytes& out, char16_t u, bool bigEndian) {
    if (bigEndian) {
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u));
    } else {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
}

Bytes encodeUTF16(std::string_view utf8, bool bom) {
    Bytes out;
    auto scalars = decodeUTF8(utf8);
    // Empty text gets no byte-order mark either, so the result has no bytes at all.
    if (!scalars || scalars->empty())
        return out;
    // Room for the mark and one unit per character; characters that need a pair make it grow.
    out.reserve(2 + scalars->size() * 2);
    if (bom) {
        out.push_back(0xFF);
        out.push_back(0xFE);
    }
    // The mark also settles the byte order: with it units are little-endian, to agree with FF FE,
    // and without it big-endian.
    for (char32_t c : *scalars) {
        if (c >= 0x10000) {
            // Characters past U+FFFF are split into two halves of ten bits: U+1F600 leaves 0xF600,
            // which gives D83D and DE00.
            char32_t v = c - 0x10000;
            appendUnit(out, static_cast<char16_t>(0xD800 + (v >> 10)), !bom);
            appendUnit(out, static_cast<char16_t>(0xDC00 + (v & 0x3FF)), !bom);
        } else {
            appendUnit(out, static_cast<char16_t>(c), !bom);
        }
    }
    return out;
}

std::string decodeUTF16(ByteView b, bool bigEndian, std::uint8_t raw) {
    if (b.size() % 2 != 0)
        throw ID3Error::invalidEncoding(raw);
    std::string out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size(); i += 2) {
        char16_t u = bigEndian ? static_cast<char16_t>((b[i] << 8) | b[i + 1])
                               : static_cast<char16_t>((b[i + 1] << 8) | b[i]);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The length is even, so this catches a high surrogate in the last unit, with no
            // partner to read.
            if (i + 3 >= b.size())
                throw ID3Error::invalidEncoding(raw);
            char16_t l = bigEndian ? static_cast<char16_t>((b[i + 2] << 8) | b[i + 3])
                                   : static_cast<char16_t>((b[i + 3] << 8) | b[i + 2]);
            if (l < 0xDC00 || l > 0xDFFF)
                throw ID3Error::invalidEncoding(raw);
            appendUTF8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(l) - 0xDC00));
            // Steps over the low half just used; the loop itself adds the other two.
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            throw ID3Error::invalidEncoding(raw);
        } else {
            appendUTF8(out, u);
        }
    }
    return out;
}

} // namespace

Bytes encode(ID3TextEncoding encoding, std::string_view utf8) {
    switch (encoding) {
    case ID3TextEncoding::latin1: {
        Bytes out;
        out.reserve(utf8.size());
        auto scalars = decodeUTF8(utf8);
        if (!scalars)
            return {};
        for (char32_t c : *scalars) {
            // One character outside the range discards the whole text, so no partly converted
            // result is returned.
            if (c > 0xFF)
                return {};
            out.push_back(static_cast<std::uint8_t>(c));
        }
        return out;
    }
    case ID3TextEncoding::utf16WithBOM:
        return encodeUTF16(utf8, true);
    case ID3TextEncoding::utf16BigEndian:
        return encodeUTF16(utf8, false);
    case ID3TextEncoding::utf8:
        // The bytes pass through unchecked, whereas decode does test that UTF-8 is well formed.
        return Bytes(utf8.begin(), utf8.end());
    }
    return {};
}

std::string decode(ID3TextEncoding encoding, ByteView b) {
    if (b.empty())
        return {};
    const std::uint8_t raw = rawValue(encoding);
    switch (encoding) {
    case ID3TextEncoding::latin1: {
        std::string out;
        // Bytes from 80 to FF take two bytes in UTF-8, so this is the largest possible result.
        out.reserve(b.size() * 2);
        for (std::uint8_t c : b)
            appendUTF8(out, c);
        return out;
    }
    case ID3TextEncoding::utf16WithBOM:
        // A mark sets the byte order and is cut off, so it does not show up in the text.
        if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE)
            return decodeUTF16(b.subspan(2), false, raw);
        if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF)
            return decodeUTF16(b.subspan(2), true, raw);
        return decodeUTF16(b, true, raw);
    case ID3TextEncoding::utf16BigEndian:
        return decodeUTF16(b, true, raw);
    case ID3TextEncoding::utf8: {
        std::string s(b.begin(), b.end());
        if (!isWellFormedUTF8(s))
            throw ID3Error::invalidEncoding(raw);
        return s;
    }
    }
    return {};
}

std::size_t nullTerminatorSize(ID3TextEncoding e) {
    // UTF-16 needs two zero bytes, because a single one occurs inside ordinary units: "A" is 00 41
    // in big-endian order.
    return e == ID3TextEncoding::utf16WithBOM || e == ID3TextEncoding::utf16BigEndian ? 2 : 1;
}

Bytes nullTerminator(ID3TextEncoding e) {
    return Bytes(nullTerminatorSize(e), 0);
}

} // namespace DurudEzovoz
