/*
 * Wraps sd-bus connections and messages in owning pointers and turns its negative return codes
 * into BusError. A caller opens a bus, builds a message with newMethodCall and passes both to
 * callMethod, which returns the owned reply.
 */
#include "KestruneSupport/SystemBus.h"

#include <cstring>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

namespace KestruneSupport {

void SdBusUnref::operator()(sd_bus* bus) const {
    // Flushes first, so that messages still queued are sent before the connection closes.
    sd_bus_flush_close_unref(bus);
}

void SdBusMessageUnref::operator()(sd_bus_message* message) const {
    sd_bus_message_unref(message);
}

void checkBus(int rc, const char* step) {
    // sd-bus returns errors as negated errno values, so -13 becomes error 13, "Permission denied".
    // No D-Bus name exists at this point.
    if (rc < 0)
        throw BusError({}, -rc, fmt::format("{}: {}", step, std::strerror(-rc)));
}

SdBus openBus(const std::string& address) {
    sd_bus* raw = nullptr;
    if (address.empty()) {
        checkBus(sd_bus_open_system(&raw), "Cannot connect to the system bus");
        return SdBus(raw);
    }
    checkBus(sd_bus_new(&raw), "Cannot connect to the bus");
    // Owned from here, so a throw from a later step still releases the connection.
    SdBus bus(raw);
    checkBus(sd_bus_set_address(raw, address.c_str()), "Cannot connect to the bus");
    // Has the connection introduce itself to a message bus instead of treating the other end as a
    // direct peer; it must be set before the start.
    checkBus(sd_bus_set_bus_client(raw, 1), "Cannot connect to the bus");
    checkBus(sd_bus_start(raw), "Cannot connect to the bus");
    return bus;
}

SdBusMessage newMethodCall(sd_bus* bus, const char* destination, const char* path, const char* interface,
                           const char* member, bool interactive) {
    sd_bus_message* raw = nullptr;
    checkBus(sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member),
             "Cannot build a D-Bus request");
    SdBusMessage message(raw);
    if (interactive)
        checkBus(sd_bus_message_set_allow_interactive_authorization(raw, 1), "Cannot build a D-Bus request");
    return message;
}

SdBusMessage callMethod(sd_bus* bus, sd_bus_message* call, std::chrono::milliseconds timeLimit) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // sd-bus counts in microseconds: 1500 ms become 1500000.
    const auto usec = static_cast<std::uint64_t>(timeLimit.count()) * 1000u;
    const int rc = sd_bus_call(bus, call, usec, &error, &reply);
    if (rc < 0) {
        // The name and message are copied into the exception before the error that owns them is
        // freed. Without a D-Bus error the name stays empty and the errno text is used.
        BusError e(error.name ? error.name : "", -rc,
                   error.message ? std::string(error.message) : std::string(std::strerror(-rc)));
        sd_bus_error_free(&error);
        throw e;
    }
    return SdBusMessage(reply);
}

} // namespace KestruneSupport
