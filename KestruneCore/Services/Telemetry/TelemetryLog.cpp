/*
 * Passes telemetry lines either to the system log or to a list in memory guarded by a mutex, which
 * the readers copy while holding the same lock.
 */
#include "KestruneCore/Services/Telemetry/TelemetryLog.h"

#include "KestruneSupport/SystemLog.h"

namespace KestruneCore {

void JournalTelemetryLogSink::write(TelemetryLogLevel level, std::string_view message) {
    KestruneSupport::systemLog("telemetry",
                               level == TelemetryLogLevel::error ? KestruneSupport::SystemLogLevel::error
                                                                 : KestruneSupport::SystemLogLevel::notice,
                               message);
}

void RecordingTelemetryLogSink::write(TelemetryLogLevel level, std::string_view message) {
    std::lock_guard lock(mutex_);
    // The view's text is copied because the caller's buffer may be gone by the time the line is
    // read.
    lines_.push_back({level, std::string(message)});
}

std::vector<RecordingTelemetryLogSink::Line> RecordingTelemetryLogSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> RecordingTelemetryLogSink::messages() const {
    std::lock_guard lock(mutex_);
    // Goes over lines_ directly: calling lines() here would lock the non-recursive mutex a second
    // time.
    std::vector<std::string> out;
    for (const auto& l : lines_)
        out.push_back(l.message);
    return out;
}

void RecordingTelemetryLogSink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

} // namespace KestruneCore
