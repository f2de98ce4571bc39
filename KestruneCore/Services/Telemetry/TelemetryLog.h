#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KestruneCore {

// The two levels the web client writes at: "default" (notable, not a fault of ours) and "error".
enum class TelemetryLogLevel { standard, error };

// Where the web client's lines go. The program writes them to journald under the category
// "telemetry"; tests keep them to compare the exact texts.
class TelemetryLogSink {
public:
    virtual ~TelemetryLogSink() = default;
    virtual void write(TelemetryLogLevel level, std::string_view message) = 0;
};

class JournalTelemetryLogSink : public TelemetryLogSink {
public:
    void write(TelemetryLogLevel level, std::string_view message) override;
};

class RecordingTelemetryLogSink : public TelemetryLogSink {
public:
    struct Line {
        TelemetryLogLevel level;
        std::string message;
        bool operator==(const Line&) const = default;
    };
    void write(TelemetryLogLevel level, std::string_view message) override;
    std::vector<Line> lines() const;
    std::vector<std::string> messages() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

} // namespace KestruneCore
