/*
 * Keeps a time as non-negative seconds in a double and converts it to and from clock text.
 * Formatting first rounds to whole milliseconds and then splits that integer, while parse trims
 * blanks, splits at colons and reads each piece as a decimal number. parse reports bad text and
 * negative totals as AudioTimestampError, whereas the constructor turns negative and NaN input
 * into zero.
 */
#include "DurudEzovoz/Model/AudioTimestamp.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace DurudEzovoz {

AudioTimestampError::AudioTimestampError(Kind kind, std::string text, double total,
                                         const std::string& message)
    : std::runtime_error(message), kind_(kind), text_(std::move(text)), total_(total) {}

AudioTimestampError AudioTimestampError::invalidFormat(std::string text) {
    std::string message =
        "Invalid timestamp format: \"" + text + "\". Expected HH:MM:SS, HH:MM:SS.mmm, MM:SS, or MM:SS.mmm.";
    return AudioTimestampError(Kind::invalidFormat, std::move(text), 0, message);
}

namespace {
// Shortest round-trip text, always with a fractional part ("-60.0", "-0.5").
std::string shortestWithFraction(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    // to_chars writes -60 as "-60", which gains ".0" here. Text with an exponent, such as "1e+30",
    // is left alone, as are infinity and NaN.
    if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s;
}
} // namespace

AudioTimestampError AudioTimestampError::negativeValue(double total) {
    return AudioTimestampError(Kind::negativeValue, {}, total,
                               "Timestamp value must be non-negative, got " + shortestWithFraction(total) +
                                   ".");
}

const AudioTimestamp AudioTimestamp::zero{};

// NaN needs its own test because NaN < 0 is false. Infinity is let through and is capped in
// roundedMilliseconds.
AudioTimestamp::AudioTimestamp(double timeInterval)
    : seconds_(std::isnan(timeInterval) || timeInterval < 0 ? 0.0 : timeInterval) {}

AudioTimestamp AudioTimestamp::milliseconds(std::int64_t value) {
    return AudioTimestamp(static_cast<double>(value) / 1000.0);
}

std::int64_t AudioTimestamp::roundedMilliseconds() const {
    double m = std::round(seconds_ * 1000.0); // std::round: halves away from zero
    // Converting a double beyond the 64-bit range is undefined, so values from 9.2e18 up, infinity
    // included, become INT64_MAX.
    if (!(m < 9.2e18))
        return INT64_MAX;
    return static_cast<std::int64_t>(m);
}

// Splitting the rounded integer lets a carry reach the higher fields: 59.9996 s becomes 60000 ms
// and prints as "00:01:00.000". Hours are not wrapped at 24 and take more digits when needed.
std::string AudioTimestamp::description() const {
    std::int64_t m = roundedMilliseconds();
    return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", m / 3600000, (m % 3600000) / 60000, (m % 60000) / 1000,
                       m % 1000);
}

std::string AudioTimestamp::shortDescription() const {
    std::int64_t m = roundedMilliseconds();
    // The rounded value decides, so 5.0001 s prints as "00:00:05" and 5.25 s as "00:00:05.250".
    if (m % 1000 != 0)
        return description();
    return fmt::format("{:02d}:{:02d}:{:02d}", m / 3600000, (m % 3600000) / 60000, (m % 60000) / 1000);
}

namespace {

// Tells whether a blank starts at byte `i`, which must lie inside `s`, and sets `len` to its
// length in bytes. On false, `len` is left unchanged.
bool isBlankAt(std::string_view s, std::size_t i, std::size_t& len) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t') {
        len = 1;
        return true;
    }
    // Unicode space separators (Zs) in UTF-8.
    static const char* const zs[] = {"\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                     "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                     "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                     "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const char* z : zs) {
        std::string_view zv(z);
        if (s.substr(i, zv.size()) == zv) {
            len = zv.size();
            return true;
        }
    }
    return false;
}

std::string_view trimBlanks(std::string_view s) {
    std::size_t len = 0;
    bool changed = true;
    while (changed && !s.empty()) {
        changed = false;
        if (isBlankAt(s, 0, len)) {
            s.remove_prefix(len);
            changed = true;
        }
    }
    changed = true;
    while (changed && !s.empty()) {
        changed = false;
        // A blank at the end may take one to three bytes, so each length is tried. Requiring got
        // == l makes the blank reach exactly to the end: in "5 a" the space is found at l = 2 but
        // is one byte long, so nothing is cut.
        for (std::size_t l = 1; l <= 3 && l <= s.size(); ++l) {
            std::size_t got = 0;
            if (isBlankAt(s, s.size() - l, got) && got == l) {
                s.remove_suffix(l);
                changed = true;
                break;
            }
        }
    }
    return s;
}

bool parsePiece(std::string_view piece, double& out) {
    if (piece.empty())
        return false;
    // from_chars does not accept a leading plus, so one is removed here; a second one, as in
    // "++5", is refused below.
    if (piece.front() == '+')
        piece.remove_prefix(1);
    if (piece.empty() || piece.front() == '+')
        return false;
    // Digits, an optional fraction and exponent only: no hex, inf or nan spellings.
    for (char c : piece)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == 'e' || c == 'E' ||
              c == '+'))
            return false;
    // The whole piece must be consumed: "1.5.2" stops after "1.5" and fails, as does "1e999",
    // which is out of range. "1e3" is accepted as 1000.
    auto res = std::from_chars(piece.data(), piece.data() + piece.size(), out, std::chars_format::general);
    return res.ec == std::errc() && res.ptr == piece.data() + piece.size();
}

} // namespace

// Reads two pieces as minutes and seconds, and three as hours, minutes and seconds. Pieces are not
// limited to 59, so "90:00" gives 5400 s, and "1:02:03.5" gives 3600 + 120 + 3.5 = 3723.5 s.
AudioTimestamp AudioTimestamp::parse(std::string_view text) {
    std::string_view t = trimBlanks(text);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto colon = t.find(':', start);
        if (colon == std::string_view::npos) {
            pieces.push_back(t.substr(start));
            break;
        }
        pieces.push_back(t.substr(start, colon - start));
        start = colon + 1;
    }
    // Empty text arrives here as a single empty piece and is rejected by the count. The error
    // carries the caller's text, before trimming.
    if (pieces.size() != 2 && pieces.size() != 3)
        throw AudioTimestampError::invalidFormat(std::string(text));
    std::vector<double> v(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (!parsePiece(pieces[i], v[i]))
            throw AudioTimestampError::invalidFormat(std::string(text));
    double total = pieces.size() == 3 ? v[0] * 3600 + v[1] * 60 + v[2] : v[0] * 60 + v[1];
    // Written as a negated comparison so that a NaN total fails too. "-1:00" gives -60 and is
    // reported as a negative value, not as a format error.
    if (!(total >= 0))
        throw AudioTimestampError::negativeValue(total);
    return AudioTimestamp(total);
}

} // namespace DurudEzovoz
