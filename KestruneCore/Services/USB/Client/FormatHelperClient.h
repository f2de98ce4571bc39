#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "KestruneCore/Models/USB/FormatHelperProtocol.h"
#include "KestruneCore/Services/USB/Client/ServiceRegistrar.h"
#include "KestruneCore/Services/USB/HelperTransport.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/KeyValueStore.h"

namespace KestruneCore {

// A failure of the client's own checks (domain "FormatHelper"): 1 approval pending, 2 helper
// not registered, 3 the socket's owner is not root, 4 the reply could not be decoded, 5 the
// program stopped waiting for the reply.
class FormatHelperError : public std::runtime_error {
public:
    FormatHelperError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    static constexpr const char* domain = "FormatHelper";
    int code() const { return code_; }

private:
    int code_;
};

// The program's side of the privileged format helper: its registration with systemd (the
// socket unit enabled through polkit), its status in the program's own terms, the launch-time
// check of the installed helper's hash, and format requests over the helper's socket, one
// connection per request. Plain C++ without Qt; every call blocks, so the window calls them
// off its GUI thread. Diagnostic lines go to the debug log under "HELPER".
class FormatHelperClient {
public:
    static constexpr const char* helperBundleID = kFormatHelperIdentifier;
    // The user-defaults key holding the helper executable's SHA-256 last seen at launch.
    static constexpr const char* lastHashKey = "FormatHelperLastRegisteredHelperSHA256";

    struct HelperStatus {
        // unavailable: nothing an administrator approves can enable the helper on this system (systemd
        // is not running, the helper is not installed); rejected: systemd or polkit refused.
        enum class Case { rejected, enabled, needsApproval, notRegistered, unavailable };
        Case kind = Case::notRegistered;
        // rejected: the system's error; unavailable: the cause in plain words; notRegistered: why,
        // where known (a masked unit).
        std::string message;

        static HelperStatus rejected(std::string error) { return {Case::rejected, std::move(error)}; }
        static HelperStatus unavailable(std::string cause) { return {Case::unavailable, std::move(cause)}; }
        static HelperStatus enabled() { return {Case::enabled, {}}; }
        static HelperStatus needsApproval() { return {Case::needsApproval, {}}; }
        static HelperStatus notRegistered(std::string why = {}) {
            return {Case::notRegistered, std::move(why)};
        }
        bool operator==(const HelperStatus&) const = default;
    };
    // The case name: "rejected", "enabled", "needsApproval", "notRegistered", "unavailable".
    static std::string toString(HelperStatus::Case kind);

    struct Timeouts {
        std::chrono::milliseconds connect = std::chrono::seconds(5);
        std::chrono::milliseconds send = std::chrono::seconds(10);
        // Long enough for the administrator's password prompt plus partitioning and mkfs.
        std::chrono::milliseconds reply = std::chrono::minutes(20);
    };

    struct Environment {
        ServiceRegistrar& registrar;
        KestruneSupport::KeyValueStore& defaults;
        KestruneSupport::DebugLog& log;
        std::filesystem::path socketPath = kFormatHelperSocketPath;
        std::filesystem::path helperExecutable = installedHelperPath();
        Timeouts timeouts = {};
    };

    // Where `make install` puts the helper.
    static std::filesystem::path installedHelperPath();

    explicit FormatHelperClient(Environment environment);

    // systemd's view of the socket unit: no systemd, or no unit file → unavailable (naming which,
    // and whether the helper's executable is missing too), disabled → needsApproval, enabled →
    // enabled, any other state → notRegistered. Without systemd as PID 1 it answers at once.
    HelperStatus currentStatus();
    // Enables and starts the socket unit; systemd has polkit ask for the administrator's
    // password. A refusal or failure comes back as `rejected` with the system's error; a system
    // where the helper cannot run as `unavailable`, as from currentStatus(), without asking.
    HelperStatus registerAndOpenSettings();
    // Stops and disables the socket unit; failures are only logged.
    void unregister();
    // Once per launch: logs and stores the installed helper's SHA-256 when it changed. The
    // program never re-registers or replaces the helper itself; systemd runs what the package
    // installed.
    void refreshIfBinaryChanged();

    // Sends one format request and returns the helper's reply; a request the helper refused or
    // that failed there returns normally with `success` false and its `error`. Throws
    // FormatHelperError for the client's own checks and HelperTransportError when the request
    // or reply could not pass (no helper listening, the caller check refused the connection,
    // time-out). A stop request ends the wait at once (code 5); the helper, which does not
    // watch the connection, carries a format it has begun to its end.
    FormatResult format(const std::string& bsdName, FilesystemArg filesystem, const std::string& volumeName,
                        std::int64_t clusterSizeBytes, std::stop_token stop = {});

private:
    void log(std::string_view message, const KestruneSupport::DebugLog::Fields& fields = {});
    // Why the helper cannot run without systemd, in plain words.
    std::string noSystemdCause() const;

    Environment env_;
};

} // namespace KestruneCore
