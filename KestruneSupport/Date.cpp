/*
 * Converts between points in time and their text forms. Formatting goes through a split into
 * calendar fields and milliseconds, in UTC or local time, and then prints the fields. Parsing goes
 * the other way: small readers consume a string_view from the front, parseCore assembles the
 * shared date and time part, and the public parsers judge what is left over.
 */
#include "KestruneSupport/Date.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace KestruneSupport {

Date Date::now() {
    using namespace std::chrono;
    // Whole microseconds survive the conversion: near present-day values, neighbouring doubles are
    // about 0.24 microseconds apart.
    auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return Date{static_cast<double>(us) / 1e6};
}

long long Date::milliseconds() const {
    // Floor, not a plain cast, which would cut towards zero: -0.0005 s gives -1, not 0.
    return static_cast<long long>(std::floor(timeIntervalSince1970 * 1000.0 + 1e-6));
}

namespace {

struct Split {
    std::tm tm{};
    int millis = 0;
};

Split splitUTC(Date d) {
    long long ms = d.milliseconds();
    // Rounds seconds down for times before 1970 too, since integer division alone would round
    // towards zero. For ms = -1 this gives secs = -1 and millis = 999, that is 23:59:59.999 on the
    // last day of 1969; millis thus stays within 0 to 999.
    long long secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    Split s;
    s.millis = static_cast<int>(ms - secs * 1000);
    std::time_t t = static_cast<std::time_t>(secs);
    gmtime_r(&t, &s.tm);
    return s;
}

Split splitLocal(Date d) {
    long long ms = d.milliseconds();
    // The same downward split as in splitUTC; only the conversion to calendar fields differs, as
    // it follows the process's time zone.
    long long secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    Split s;
    s.millis = static_cast<int>(ms - secs * 1000);
    std::time_t t = static_cast<std::time_t>(secs);
    localtime_r(&t, &s.tm);
    return s;
}

// Reads exactly n digits.
bool digits(std::string_view& s, int n, int& out) {
    // On failure neither the view nor out is changed; both are set only after all n characters
    // have proved to be digits.
    if (s.size() < static_cast<size_t>(n))
        return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    s.remove_prefix(n);
    return true;
}

// Consumes the character only if it matches, so a failed check leaves the view where it was.
bool expect(std::string_view& s, char c) {
    if (s.empty() || s.front() != c)
        return false;
    s.remove_prefix(1);
    return true;
}

// "yyyy-MM-dd<sep>HH:mm:ss[.fff...]" -> seconds since epoch (UTC) + fraction.
std::optional<double> parseCore(std::string_view& s, char sep) {
    // Consumes what it reads and leaves any zone suffix in s for the caller. After a failure s may
    // be partly consumed, so it must not be parsed further.
    int y, mo, d, h, mi, sec;
    if (!digits(s, 4, y) || !expect(s, '-') || !digits(s, 2, mo) || !expect(s, '-') || !digits(s, 2, d))
        return std::nullopt;
    if (!expect(s, sep))
        return std::nullopt;
    if (!digits(s, 2, h) || !expect(s, ':') || !digits(s, 2, mi) || !expect(s, ':') || !digits(s, 2, sec))
        return std::nullopt;
    // Hours, minutes and seconds need no lower bound, as digits() accepts no sign. Second 60
    // admits leap seconds; timegm carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60)
        return std::nullopt;
    double frac = 0;
    if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        double scale = 0.1;
        size_t n = 0;
        // Takes any number of fraction digits, each worth a tenth of the one before: ".25" adds
        // 0.2 and 0.05. A dot without digits is rejected below.
        while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
            frac += (s.front() - '0') * scale;
            scale /= 10;
            s.remove_prefix(1);
            ++n;
        }
        if (n == 0)
            return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC; mktime would shift the result by the local zone.
    std::time_t t = timegm(&tm);
    return static_cast<double>(t) + frac;
}

} // namespace

std::string formatISO8601Milliseconds(Date d) {
    auto s = splitUTC(d);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                       s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.millis);
}

std::string formatToolkitDate(Date d) {
    auto s = splitUTC(d);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                       s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.millis);
}

std::string formatISO8601Seconds(Date d) {
    auto s = splitUTC(d);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                       s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

std::optional<Date> parseISO8601(std::string_view text) {
    std::string_view s = text;
    auto base = parseCore(s, 'T');
    if (!base)
        return std::nullopt;
    // Compares the whole remainder, so text after the "Z" does not pass.
    if (s == "Z")
        return Date{*base};
    int sign = 0;
    if (!s.empty() && (s.front() == '+' || s.front() == '-'))
        sign = s.front() == '+' ? 1 : -1;
    // A zone is mandatory: text that ends after the seconds or the fraction is refused.
    if (sign == 0)
        return std::nullopt;
    s.remove_prefix(1);
    int oh, om;
    if (!digits(s, 2, oh))
        return std::nullopt;
    // The colon is optional, so "+02:00" and "+0200" mean the same.
    if (!s.empty() && s.front() == ':')
        s.remove_prefix(1);
    if (!digits(s, 2, om) || !s.empty())
        return std::nullopt;
    // The offset says how far local time is ahead of UTC, so it is subtracted: 09:08:09+02:00
    // becomes 07:08:09 UTC.
    return Date{*base - sign * (oh * 3600.0 + om * 60.0)};
}

std::optional<Date> parseToolkitDate(std::string_view text) {
    std::string_view s = text;
    auto base = parseCore(s, ' ');
    // This form carries no zone and is taken as UTC, so anything left over, even a "Z", makes it
    // invalid.
    if (!base || !s.empty())
        return std::nullopt;
    return Date{*base};
}

std::optional<Date> parseDate(std::string_view text) {
    // The forms differ in their separator, 'T' or a space, so no text can match both and the order
    // does not affect the result.
    if (auto d = parseISO8601(text))
        return d;
    return parseToolkitDate(text);
}

std::string formatLocalTimeOfDayMillis(Date d) {
    auto s = splitLocal(d);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.millis);
}

std::string formatLocalFileStamp(Date d) {
    auto s = splitLocal(d);
    // Hyphens instead of colons keep the time usable in file names. Two dates within the same
    // second give the same stamp.
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                       s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

std::string formatLocal(Date d, const char* pattern) {
    auto s = splitLocal(d);
    char buf[256];
    // strftime returns 0 when the text and its terminator do not fit in buf, so an overlong result
    // comes back as an empty string.
    size_t n = std::strftime(buf, sizeof buf, pattern, &s.tm);
    return std::string(buf, n);
}

} // namespace KestruneSupport
