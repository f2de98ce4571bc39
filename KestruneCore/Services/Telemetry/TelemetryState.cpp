/*
 * Reads and writes six named values in the key-value store and decides from one of them whether a
 * heartbeat is due. Getters supply a fallback or nullopt when the key has no value, so callers
 * need no set-up step. Setters write without checking; the limits on the batch size are applied
 * when it is read. An optional value that is empty removes its key.
 */
#include "KestruneCore/Services/Telemetry/TelemetryState.h"

#include <cmath>

namespace KestruneCore {

namespace {
constexpr const char* kDidRegister = "Telemetry.didRegister";
constexpr const char* kMaxBatchSize = "Telemetry.maxBatchSize";
constexpr const char* kScanBatchEndpoint = "Telemetry.scanBatchEndpoint";
constexpr const char* kLastClockDrift = "Telemetry.lastClockDriftSeconds";
constexpr const char* kLastHeartbeatAt = "Telemetry.lastHeartbeatAt";
constexpr const char* kServerConfirmedOptOut = "Telemetry.serverConfirmedOptOut";
} // namespace

bool TelemetryState::didRegister() const {
    return store_.boolOr(kDidRegister, false);
}
void TelemetryState::setDidRegister(bool value) {
    store_.setBool(kDidRegister, value);
}

std::int64_t TelemetryState::maxBatchSize() const {
    const auto v = store_.number(kMaxBatchSize);
    // NaN would pass both range tests, hence isfinite. The upper limit stays below 2^63 (about
    // 9.22e18), which keeps the cast defined. A stored 0.5 gives 500, and 12.7 gives 12.
    if (!v || !std::isfinite(*v) || *v < 1 || *v > 9.0e18)
        return kDefaultBatchSize;
    return static_cast<std::int64_t>(*v);
}
void TelemetryState::setMaxBatchSize(std::int64_t value) {
    store_.setNumber(kMaxBatchSize, static_cast<double>(value));
}

std::optional<std::string> TelemetryState::scanBatchEndpoint() const {
    return store_.string(kScanBatchEndpoint);
}
void TelemetryState::setScanBatchEndpoint(const std::optional<std::string>& value) {
    if (value)
        store_.setString(kScanBatchEndpoint, *value);
    else
        store_.remove(kScanBatchEndpoint);
}

double TelemetryState::lastClockDriftSeconds() const {
    return store_.numberOr(kLastClockDrift, 0);
}
void TelemetryState::setLastClockDriftSeconds(double value) {
    store_.setNumber(kLastClockDrift, value);
}

std::optional<KestruneSupport::Date> TelemetryState::lastHeartbeatAt() const {
    return store_.date(kLastHeartbeatAt);
}
void TelemetryState::setLastHeartbeatAt(const std::optional<KestruneSupport::Date>& value) {
    if (value)
        store_.setDate(kLastHeartbeatAt, *value);
    else
        store_.remove(kLastHeartbeatAt);
}

bool TelemetryState::serverConfirmedOptOut() const {
    return store_.boolOr(kServerConfirmedOptOut, false);
}
void TelemetryState::setServerConfirmedOptOut(bool value) {
    store_.setBool(kServerConfirmedOptOut, value);
}

bool TelemetryState::shouldSendHeartbeat(KestruneSupport::Date now) const {
    const auto last = lastHeartbeatAt();
    if (!last)
        return true;
    // With the last heartbeat at 1000 s, a now of 83800 gives 82800 and is due, 83799 is not, and
    // 900 gives -100 and is due.
    const double elapsed = now.timeIntervalSince1970 - last->timeIntervalSince1970;
    return elapsed >= kHeartbeatInterval || elapsed < 0;
}

} // namespace KestruneCore
