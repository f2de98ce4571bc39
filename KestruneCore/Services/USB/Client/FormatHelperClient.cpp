/*
 * Turns systemd's answers about the helper's socket unit into a HelperStatus, and sends format
 * requests to the helper over a Unix socket. Both registration and formatting go through
 * currentStatus(), which asks systemd afresh on each call, so no status is cached here. A format
 * request passes the status check, the connection, the check of the socket's owner, the send and
 * the wait for the reply, in that order. The only lasting state is the helper's hash in the
 * defaults store.
 */
#include "KestruneCore/Services/USB/Client/FormatHelperClient.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "KestruneCore/Models/ModelCoding.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileHashing.h"

namespace KestruneCore {

namespace {

constexpr const char* kCategory = "HELPER";

// Makes an absolute deadline counted from the call, on the steady clock so that setting the system
// time does not move it.
HelperDeadline after(std::chrono::milliseconds span) {
    return std::chrono::steady_clock::now() + span;
}

} // namespace

std::string FormatHelperClient::toString(HelperStatus::Case kind) {
    switch (kind) {
    case HelperStatus::Case::rejected:
        return "rejected";
    case HelperStatus::Case::enabled:
        return "enabled";
    case HelperStatus::Case::needsApproval:
        return "needsApproval";
    case HelperStatus::Case::notRegistered:
        return "notRegistered";
    case HelperStatus::Case::unavailable:
        return "unavailable";
    }
    // Reached only by a value outside the enumeration; with no default in the switch, compilers
    // can warn when a new case is not handled.
    return "notRegistered";
}

// Without systemd nothing tells whether the helper's units are installed; its executable still does.
std::string FormatHelperClient::noSystemdCause() const {
    // The error_code overload keeps exists() from throwing; a path that cannot be checked counts
    // as not installed.
    std::error_code ec;
    return std::filesystem::exists(env_.helperExecutable, ec)
               ? "systemd is not running on this system, and the format helper needs it to start."
               : "systemd is not running on this system, and the format helper is not installed.";
}

std::filesystem::path FormatHelperClient::installedHelperPath() {
    return VELMORA_INSTALLED_HELPER;
}

FormatHelperClient::FormatHelperClient(Environment environment) : env_(std::move(environment)) {}

void FormatHelperClient::log(std::string_view message, const KestruneSupport::DebugLog::Fields& fields) {
    env_.log.log(kCategory, message, fields);
}

FormatHelperClient::HelperStatus FormatHelperClient::currentStatus() {
    if (auto why = env_.registrar.unavailableReason()) {
        log("currentStatus", {{"raw", "no-systemd"}, {"reason", *why}});
        return HelperStatus::unavailable(noSystemdCause());
    }
    std::optional<std::string> state;
    try {
        // A failed bus call becomes notRegistered, not unavailable. The difference matters to
        // registerAndOpenSettings(), which gives up on unavailable but still tries to enable the
        // unit after this.
        state = env_.registrar.unitFileState();
    } catch (const KestruneSupport::BusError& e) {
        log("currentStatus",
            {{"raw", "error"}, {"error", e.what()}, {"helperPath", env_.helperExecutable.string()}});
        return HelperStatus::notRegistered(std::string("systemd could not be asked: ") + e.what());
    }
    log("currentStatus",
        {{"raw", state.value_or("not-found")}, {"helperPath", env_.helperExecutable.string()}});
    if (!state)
        return HelperStatus::unavailable(
            "The format helper is not installed: systemd does not know its service.");
    // "enabled-runtime" is an enablement that lasts until the next boot, and it counts as enabled.
    // A state such as "masked" falls through to the last line and gives "The format helper's
    // socket unit is masked."
    if (*state == "enabled" || *state == "enabled-runtime")
        return HelperStatus::enabled();
    if (*state == "disabled")
        return HelperStatus::needsApproval();
    return HelperStatus::notRegistered("The format helper's socket unit is " + *state + ".");
}

FormatHelperClient::HelperStatus FormatHelperClient::registerAndOpenSettings() {
    std::error_code ec;
    log("register() begin",
        {{"expectedHelperPath", env_.helperExecutable.string()},
         {"helperBinaryExists", std::filesystem::exists(env_.helperExecutable, ec) ? "true" : "false"},
         {"socketPath", env_.socketPath.string()}});
    if (auto why = env_.registrar.unavailableReason()) {
        log("register() not attempted", {{"reason", *why}});
        return HelperStatus::unavailable(noSystemdCause());
    }
    // Nothing to enable: systemd would only refuse a unit it does not know.
    if (const HelperStatus before = currentStatus(); before.kind == HelperStatus::Case::unavailable) {
        log("register() not attempted", {{"reason", before.message}});
        return before;
    }
    try {
        env_.registrar.enable();
    } catch (const KestruneSupport::BusError& e) {
        log("register() THREW", {{"domain", e.name()},
                                 {"code", std::to_string(e.errorNumber())},
                                 {"localizedDescription", e.what()}});
        return HelperStatus::rejected(e.what());
    }
    // Asks systemd again instead of assuming success: enable() not throwing is what the log line
    // calls succeeded, while the status returned is the state the unit is really in.
    const HelperStatus status = currentStatus();
    log("register() succeeded", {{"postStatus", toString(status.kind)}});
    return status;
}

void FormatHelperClient::unregister() {
    try {
        // Throwing here sends the case without systemd through the same catch as a refused call,
        // so both end in one log line and nothing reaches the caller.
        if (auto why = env_.registrar.unavailableReason())
            throw KestruneSupport::BusError({}, 0, *why);
        env_.registrar.disable();
        log("service.unregister() succeeded");
    } catch (const KestruneSupport::BusError& e) {
        log("service.unregister() failed (likely already unregistered)", {{"error", e.what()}});
    }
}

void FormatHelperClient::refreshIfBinaryChanged() {
    std::string hash;
    try {
        hash = KestruneSupport::sha256HexOfFile(env_.helperExecutable);
    } catch (const KestruneSupport::FileOpError&) {
        log("refreshIfBinaryChanged: could not read helper binary, skipping",
            {{"expectedPath", env_.helperExecutable.string()}});
        return;
    }
    // With no hash stored yet, the empty optional never equals the new hash, so a first launch
    // takes the path of a changed helper and logs "<unset>".
    const auto stored = env_.defaults.string(lastHashKey);
    if (stored == hash) {
        log("refreshIfBinaryChanged: hash unchanged, skipping refresh");
        return;
    }
    log("refreshIfBinaryChanged: helper binary hash changed \u2014 refreshing",
        {{"previousSHA", stored ? stored->substr(0, 16) : "<unset>"}, {"currentSHA", hash.substr(0, 16)}});
    const HelperStatus status = currentStatus();
    if (status.kind == HelperStatus::Case::notRegistered || status.kind == HelperStatus::Case::unavailable)
        log("refreshIfBinaryChanged: not yet registered, deferring to first-launch flow");
    else
        // The package manager installed the new helper and systemd starts it on the next request;
        // the program has nothing to re-register.
        log("refreshIfBinaryChanged: installed helper changed, status=" + toString(status.kind));
    // Stored whatever the status was, so a given change is reported once. An unreadable helper
    // returned earlier and leaves the old hash in place, to be compared at the next launch.
    env_.defaults.setString(lastHashKey, hash);
}

FormatResult FormatHelperClient::format(const std::string& bsdName, FilesystemArg filesystem,
                                        const std::string& volumeName, std::int64_t clusterSizeBytes,
                                        std::stop_token stop) {
    // Checked before connecting so that the user gets an instruction instead of a transport error.
    // Only needsApproval has its own code; the other states that are not enabled share code 2.
    const HelperStatus status = currentStatus();
    if (status.kind == HelperStatus::Case::needsApproval)
        throw FormatHelperError(1, "Approve the format helper with the administrator password (Format "
                                   "Drive\u2026), then try again.");
    if (status.kind != HelperStatus::Case::enabled)
        throw FormatHelperError(
            2, "Helper not registered. Use 'Format Drive\u2026' to start the approval flow.");

    const std::string request =
        encodeRequest(FormatRequest{bsdName, filesystem, volumeName, clusterSizeBytes});
    log("format() begin", {{"bsdName", bsdName}, {"filesystem", KestruneCore::toString(filesystem)}});
    // Each after() is evaluated when its step begins, so connecting, sending and waiting have
    // separate limits. By default a slow connection of 4 s takes nothing from the 10 s for sending
    // or the 20 minutes for the reply.
    KestruneSupport::UniqueFd connection = connectToHelper(env_.socketPath, after(env_.timeouts.connect));
    // Only root's helper may be handed a disk: a socket owned by anyone else is not it.
    if (peerCredentials(connection.get()).uid != 0)
        throw FormatHelperError(3, "Could not reach the format helper: its socket is not owned by root.");
    // The inner block must end before the connection is destroyed: the destructor of hangUp waits
    // for a callback running on another thread, so shutdown() can never hit a descriptor number
    // already closed and reused. If the stop was requested before this point, the callback runs at
    // once in the constructor.
    std::string reply;
    {
        // Shutting the connection down wakes the waits below at once.
        std::stop_callback hangUp(stop, [fd = connection.get()] { ::shutdown(fd, SHUT_RDWR); });
        try {
            writeHelperMessage(connection.get(), request, after(env_.timeouts.send));
            reply = readHelperMessage(connection.get(), after(env_.timeouts.reply));
        } catch (const HelperTransportError&) {
            // Shutting down the connection shows up as a transport error, so the stop token tells
            // a wanted end from a real failure. Once a stop is requested, any transport error here
            // is reported as code 5.
            if (!stop.stop_requested())
                throw;
            log("format() stopped waiting", {{"bsdName", bsdName}});
            throw FormatHelperError(5, "Stopped waiting for the format helper.");
        }
    }
    // Only a reply that cannot be decoded becomes an exception here. The log gets its size and the
    // decoder's error, while the caller sees just code 4.
    try {
        FormatResult result = decodeFormatResult(reply);
        log("format() reply",
            {{"success", result.success ? "true" : "false"}, {"error", result.error.value_or("")}});
        return result;
    } catch (const DecodingError& e) {
        log("format() reply undecodable", {{"bytes", std::to_string(reply.size())}, {"error", e.what()}});
        throw FormatHelperError(4, "Decoded helper reply failed");
    }
}

} // namespace KestruneCore
