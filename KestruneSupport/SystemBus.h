#pragma once

// A thin hold on sd-bus for the few D-Bus calls the programs make (systemd, polkit): owned
// connections and messages, and failures as one typed error that keeps the D-Bus error name.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

struct sd_bus;
struct sd_bus_message;

namespace KestruneSupport {

class BusError : public std::runtime_error {
public:
    BusError(std::string name, int errorNumber, const std::string& message)
        : std::runtime_error(message), name_(std::move(name)), errno_(errorNumber) {}
    // The D-Bus error name ("org.freedesktop.DBus.Error.AccessDenied"); empty for local failures.
    const std::string& name() const { return name_; }
    int errorNumber() const { return errno_; }

private:
    std::string name_;
    int errno_;
};

struct SdBusUnref {
    void operator()(sd_bus* bus) const;
};
struct SdBusMessageUnref {
    void operator()(sd_bus_message* message) const;
};
using SdBus = std::unique_ptr<sd_bus, SdBusUnref>;
using SdBusMessage = std::unique_ptr<sd_bus_message, SdBusMessageUnref>;

// A new connection to the bus at `address`, or to the system bus when it is empty.
SdBus openBus(const std::string& address);
// A method call; `interactive` lets the service ask the user to authenticate (polkit).
SdBusMessage newMethodCall(sd_bus* bus, const char* destination, const char* path, const char* interface,
                           const char* member, bool interactive);
// Sends a call and waits at most `timeLimit` for its reply.
SdBusMessage callMethod(sd_bus* bus, sd_bus_message* call, std::chrono::milliseconds timeLimit);
// Throws BusError for a negative sd-bus return code.
void checkBus(int rc, const char* step);

} // namespace KestruneSupport
