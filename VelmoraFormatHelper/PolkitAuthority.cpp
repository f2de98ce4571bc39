/*
 * Asks polkit over D-Bus whether a process may carry out an action and turns the answer into a
 * bool. Each check opens a bus, builds one request in signature order, waits for the reply within
 * the stored limit and reads its first two fields. A BusError on the way becomes an
 * AuthorityError, so false means "refused" and an exception means "could not ask".
 */
#include "VelmoraFormatHelper/PolkitAuthority.h"

#include <systemd/sd-bus.h>

#include "KestruneSupport/SystemBus.h"

namespace VelmoraFormatHelper {

using namespace KestruneCore;

namespace {
// polkit's CheckAuthorization flag that lets an authentication agent ask the user.
constexpr std::uint32_t kAllowUserInteraction = 1;
} // namespace

PolkitAuthority::PolkitAuthority(std::string busAddress, std::chrono::seconds timeLimit)
    : busAddress_(std::move(busAddress)), timeLimit_(timeLimit) {}

bool PolkitAuthority::checkAuthorization(const ProcessSubject& subject, const std::string& actionID) {
    try {
        KestruneSupport::SdBus bus = KestruneSupport::openBus(busAddress_);
        KestruneSupport::SdBusMessage call = KestruneSupport::newMethodCall(
            bus.get(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
            "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization", false);
        const char* step = "Cannot build the authorisation request";
        KestruneSupport::checkBus(sd_bus_message_open_container(call.get(), 'r', "sa{sv}"), step);
        KestruneSupport::checkBus(sd_bus_message_append(call.get(), "s", "unix-process"), step);
        // The 3 counts the entries, each a key, a type letter and a value. The variadic call takes
        // its arguments by those letters, so the field widths must match them. The start time
        // tells the process from a later one with the same pid.
        KestruneSupport::checkBus(sd_bus_message_append(call.get(), "a{sv}", 3, "pid", "u", subject.pid,
                                                        "start-time", "t", subject.startTime, "uid", "i",
                                                        subject.uid),
                                  step);
        KestruneSupport::checkBus(sd_bus_message_close_container(call.get()), step);
        KestruneSupport::checkBus(
            sd_bus_message_append(call.get(), "sa{ss}us", actionID.c_str(), 0, kAllowUserInteraction, ""),
            step);
        KestruneSupport::SdBusMessage reply = KestruneSupport::callMethod(bus.get(), call.get(), timeLimit_);
        int authorized = 0;
        int challenge = 0;
        KestruneSupport::checkBus(sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}"),
                                  "Unreadable authorisation answer");
        // sd-bus stores a D-Bus boolean in an int, so a bool here would be overrun.
        KestruneSupport::checkBus(sd_bus_message_read(reply.get(), "bb", &authorized, &challenge),
                                  "Unreadable authorisation answer");
        return authorized != 0;
    } catch (const KestruneSupport::BusError& e) {
        throw AuthorityError(e.name().empty() ? std::string(e.what()) : e.name() + ": " + e.what());
    }
}

} // namespace VelmoraFormatHelper
