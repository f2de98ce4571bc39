#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "KestruneSupport/SystemBus.h"

namespace KestruneCore {

// The system's service manager as far as the format helper's socket unit goes: the helper is
// installed with the package, and "registering" it means enabling and starting its socket.
class ServiceRegistrar {
public:
    virtual ~ServiceRegistrar() = default;
    // Why the service manager cannot be asked at all (no systemd as PID 1), checked without
    // any I/O that could wait; nullopt when it can be asked.
    virtual std::optional<std::string> unavailableReason() = 0;
    // The unit file's state as the manager names it ("enabled", "disabled", "masked", …);
    // nullopt when there is no such unit file. Throws BusError.
    virtual std::optional<std::string> unitFileState() = 0;
    // Has the manager read its unit files again, then enables and starts the socket; the
    // manager asks for authorisation (polkit, interactive). Throws BusError.
    virtual void enable() = 0;
    // Stops and disables the socket. Throws BusError.
    virtual void disable() = 0;
};

// systemd over its D-Bus interface (sd-bus), on the system bus unless an address is given.
class SystemdServiceRegistrar : public ServiceRegistrar {
public:
    struct Options {
        std::string unitName;
        std::string busAddress; // empty: the system bus
        // Whether systemd runs as the init process; the default asks sd_booted().
        std::function<bool()> systemdRunning;
        // Calls that may wait for the user to authenticate get this long.
        std::chrono::seconds interactiveTimeLimit = std::chrono::minutes(5);
        std::chrono::seconds queryTimeLimit = std::chrono::seconds(10);
    };
    explicit SystemdServiceRegistrar(Options options);

    std::optional<std::string> unavailableReason() override;
    std::optional<std::string> unitFileState() override;
    void enable() override;
    void disable() override;

private:
    Options options_;
};

} // namespace KestruneCore
