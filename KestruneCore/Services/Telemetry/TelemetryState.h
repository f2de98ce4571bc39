#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KestruneSupport/Date.h"
#include "KestruneSupport/KeyValueStore.h"

namespace KestruneCore {

// The web client's persistent memory, kept in the settings store under "Telemetry." keys. It
// holds nothing itself: every read and write goes to the store at once, one key at a time.
class TelemetryState {
public:
    static constexpr double kHeartbeatInterval = 82800; // 23 hours
    static constexpr std::int64_t kDefaultBatchSize = 500;

    explicit TelemetryState(KestruneSupport::KeyValueStore& store) : store_(store) {}

    bool didRegister() const;
    void setDidRegister(bool value);
    // A stored value below 1 reads as 500.
    std::int64_t maxBatchSize() const;
    void setMaxBatchSize(std::int64_t value);
    std::optional<std::string> scanBatchEndpoint() const;
    void setScanBatchEndpoint(const std::optional<std::string>& value);
    double lastClockDriftSeconds() const;
    void setLastClockDriftSeconds(double value);
    // Only a stored date counts; anything else under the key reads as none.
    std::optional<KestruneSupport::Date> lastHeartbeatAt() const;
    void setLastHeartbeatAt(const std::optional<KestruneSupport::Date>& value);
    bool serverConfirmedOptOut() const;
    void setServerConfirmedOptOut(bool value);

    // No heartbeat yet, 23 hours or more since the last one, or a last one that lies in the
    // future (a clock set back must not silence the heartbeat).
    bool shouldSendHeartbeat(KestruneSupport::Date now) const;

private:
    KestruneSupport::KeyValueStore& store_;
};

} // namespace KestruneCore
