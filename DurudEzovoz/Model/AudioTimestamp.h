/*
 * Holds a position in audio as a double count of seconds, plus a typed error for input that cannot
 * become one. The seconds are private and have no setter, so a timestamp changes only when a whole
 * new one is assigned. Ordering rests on a single comparison of seconds, and the hash at the end
 * agrees with equality, so timestamps can serve as keys in unordered containers.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace DurudEzovoz {

class AudioTimestampError : public std::runtime_error {
public:
    enum class Kind { invalidFormat, negativeValue };
    static AudioTimestampError invalidFormat(std::string text);
    static AudioTimestampError negativeValue(double total);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    double total() const { return total_; }
    bool operator==(const AudioTimestampError& o) const {
        return kind_ == o.kind_ && text_ == o.text_ && total_ == o.total_;
    }

private:
    // Private, so other code builds a new error through the two named factories.
    AudioTimestampError(Kind kind, std::string text, double total, const std::string& message);
    Kind kind_;
    std::string text_;
    double total_ = 0;
};

// A time position in seconds; never negative (negative and NaN clamp to 0).
class AudioTimestamp {
public:
    AudioTimestamp() = default;
    explicit AudioTimestamp(double timeInterval);

    static AudioTimestamp seconds(double value) { return AudioTimestamp(value); }
    static AudioTimestamp milliseconds(std::int64_t value);
    // The class is still incomplete here, so the constant can only be declared and needs its
    // definition outside.
    static const AudioTimestamp zero;
    // "HH:MM:SS", "HH:MM:SS.mmm", "MM:SS" or "MM:SS.mmm"; throws AudioTimestampError.
    static AudioTimestamp parse(std::string_view text);

    double timeInterval() const { return seconds_; }
    // Whole milliseconds, rounded half away from zero (the writers' rule).
    std::int64_t roundedMilliseconds() const;

    std::string description() const;      // "HH:MM:SS.mmm"
    std::string shortDescription() const; // "HH:MM:SS" on whole seconds

    bool operator==(const AudioTimestamp& o) const { return seconds_ == o.seconds_; }
    bool operator<(const AudioTimestamp& o) const { return seconds_ < o.seconds_; }
    bool operator>(const AudioTimestamp& o) const { return o < *this; }
    bool operator<=(const AudioTimestamp& o) const { return !(o < *this); }
    // Negating < is only correct because NaN never gets in; with a NaN, both <= and >= would be
    // true.
    bool operator>=(const AudioTimestamp& o) const { return !(*this < o); }

private:
    double seconds_ = 0;
};

} // namespace DurudEzovoz

template <> struct std::hash<DurudEzovoz::AudioTimestamp> {
    std::size_t operator()(const DurudEzovoz::AudioTimestamp& t) const noexcept {
        // -0.0 == 0.0 holds, so both must hash alike; either one is hashed as 0.0.
        return std::hash<double>{}(t.timeInterval() == 0 ? 0.0 : t.timeInterval());
    }
};
