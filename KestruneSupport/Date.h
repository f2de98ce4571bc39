#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace KestruneSupport {

// A point in time as seconds since 1970-01-01T00:00:00Z, with sub-second precision.
struct Date {
    double timeIntervalSince1970 = 0;

    static Date now();
    static Date fromMilliseconds(long long ms) { return Date{static_cast<double>(ms) / 1000.0}; }
    // Whole milliseconds, rounded towards negative infinity.
    long long milliseconds() const;

    auto operator<=>(const Date&) const = default;
    bool operator==(const Date&) const = default;
};

// The three text forms the library database uses for dates, all in UTC.
//   ISO 8601 with milliseconds: "2024-03-05T07:08:09.123Z"
//   toolkit form:               "2024-03-05 07:08:09.123"
//   whole-second ISO 8601:      "2024-03-05T07:08:09Z"
std::string formatISO8601Milliseconds(Date d);
std::string formatToolkitDate(Date d);
std::string formatISO8601Seconds(Date d);

// Accepts any of the three forms above (and ISO 8601 with a numeric offset).
std::optional<Date> parseDate(std::string_view text);
std::optional<Date> parseISO8601(std::string_view text);
std::optional<Date> parseToolkitDate(std::string_view text);

// Local-time renderings for logs and file names.
std::string formatLocalTimeOfDayMillis(Date d); // "HH:mm:ss.SSS"
std::string formatLocalFileStamp(Date d);       // "yyyy-MM-dd_HH-mm-ss"
std::string formatLocal(Date d, const char* strftimePattern);

} // namespace KestruneSupport
