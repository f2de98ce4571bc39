/*
 * Queries and changes one systemd unit through calls to the manager object on D-Bus. Each public
 * operation that needs the bus opens its own connection and lets it close on return, so nothing is
 * kept between calls but the options. Queries are sent as non-interactive with the short time
 * limit; changes are interactive with the long one, since polkit may be waiting for a password.
 * Errors leave as BusError, except that an unknown unit is a normal answer to the state query.
 */
#include "KestruneCore/Services/USB/Client/ServiceRegistrar.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

namespace KestruneCore {

namespace {

// Only builds the message; the caller appends the arguments and sends it. The interactive flag
// decides whether the call may lead to a password prompt.
KestruneSupport::SdBusMessage managerCall(sd_bus* bus, const char* method, bool interactive) {
    return KestruneSupport::newMethodCall(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                          "org.freedesktop.systemd1.Manager", method, interactive);
}

// EnableUnitFiles(as files, b runtime, b force) and DisableUnitFiles(as files, b runtime).
void changeUnitFile(sd_bus* bus, const char* method, const std::string& unit, bool enable,
                    std::chrono::seconds timeLimit) {
    // The arguments must match the signature: in "asbb" the 1 is the array's length, followed by
    // that many strings and then the two booleans as ints. Runtime 0 makes the change last over a
    // reboot, and force 0 leaves conflicting links alone.
    KestruneSupport::SdBusMessage m = managerCall(bus, method, true);
    KestruneSupport::checkBus(enable ? sd_bus_message_append(m.get(), "asbb", 1, unit.c_str(), 0, 0)
                                     : sd_bus_message_append(m.get(), "asb", 1, unit.c_str(), 0),
                              "Cannot build a request to systemd");
    KestruneSupport::callMethod(bus, m.get(), timeLimit);
}

// StartUnit and StopUnit (s name, s mode).
void changeUnit(sd_bus* bus, const char* method, const std::string& unit, std::chrono::seconds timeLimit) {
    KestruneSupport::SdBusMessage m = managerCall(bus, method, true);
    // "replace" lets the new job take the place of a conflicting one in the queue. systemd answers
    // when the job is queued, not when it has finished.
    KestruneSupport::checkBus(sd_bus_message_append(m.get(), "ss", unit.c_str(), "replace"),
                              "Cannot build a request to systemd");
    KestruneSupport::callMethod(bus, m.get(), timeLimit);
}

} // namespace

SystemdServiceRegistrar::SystemdServiceRegistrar(Options options) : options_(std::move(options)) {
    // Filled in here so that unavailableReason() can call it without testing for an empty
    // function. A negative result of sd_booted(), an error, counts as not running.
    if (!options_.systemdRunning)
        options_.systemdRunning = [] { return sd_booted() > 0; };
}

std::optional<std::string> SystemdServiceRegistrar::unavailableReason() {
    if (options_.systemdRunning())
        return std::nullopt;
    return "systemd is not running as the init process (PID 1), so the format helper cannot be started on "
           "this system.";
}

std::optional<std::string> SystemdServiceRegistrar::unitFileState() {
    KestruneSupport::SdBus bus = KestruneSupport::openBus(options_.busAddress);
    KestruneSupport::SdBusMessage m = managerCall(bus.get(), "GetUnitFileState", false);
    KestruneSupport::checkBus(sd_bus_message_append(m.get(), "s", options_.unitName.c_str()),
                              "Cannot build a request to systemd");
    KestruneSupport::SdBusMessage reply;
    try {
        reply = KestruneSupport::callMethod(bus.get(), m.get(), options_.queryTimeLimit);
    } catch (const KestruneSupport::BusError& e) {
        // These two names mean that the unit does not exist, which currentStatus() reports as
        // unavailable; other errors go on to the caller.
        if (e.name() == "org.freedesktop.DBus.Error.FileNotFound" ||
            e.name() == "org.freedesktop.systemd1.NoSuchUnit")
            return std::nullopt;
        throw;
    }
    const char* state = nullptr;
    KestruneSupport::checkBus(sd_bus_message_read(reply.get(), "s", &state),
                              "Unreadable answer from systemd");
    // The string read points into the reply message, so it is copied before the reply is released.
    return std::string(state);
}

void SystemdServiceRegistrar::enable() {
    KestruneSupport::SdBus bus = KestruneSupport::openBus(options_.busAddress);
    // The unit files are installed (or replaced) after systemd last read its units: until it
    // reads them again it may not know the socket, or start an older version of it.
    KestruneSupport::SdBusMessage reload = managerCall(bus.get(), "Reload", true);
    KestruneSupport::callMethod(bus.get(), reload.get(), options_.interactiveTimeLimit);
    // Enabling makes the socket come up at later boots, starting makes it listen now. A step that
    // throws skips the rest and undoes nothing: a refused StartUnit leaves the unit enabled.
    changeUnitFile(bus.get(), "EnableUnitFiles", options_.unitName, true, options_.interactiveTimeLimit);
    changeUnit(bus.get(), "StartUnit", options_.unitName, options_.interactiveTimeLimit);
}

void SystemdServiceRegistrar::disable() {
    KestruneSupport::SdBus bus = KestruneSupport::openBus(options_.busAddress);
    // Disabling a unit does not stop it, so it is stopped first and then kept from coming back at
    // boot.
    changeUnit(bus.get(), "StopUnit", options_.unitName, options_.interactiveTimeLimit);
    changeUnitFile(bus.get(), "DisableUnitFiles", options_.unitName, false, options_.interactiveTimeLimit);
}

} // namespace KestruneCore
