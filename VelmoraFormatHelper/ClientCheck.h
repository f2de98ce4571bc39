#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "KestruneCore/Services/USB/HelperTransport.h"
#include "VelmoraFormatHelper/HelperLog.h"

namespace VelmoraFormatHelper {

// The helper's one authorisation action (administrator authentication, kept for a while).
inline constexpr const char* kFormatActionID = "org.velmora.Velmora.FormatHelper.format";

// A process as the authority sees it: polkit's unix-process subject.
struct ProcessSubject {
    std::uint32_t pid = 0;
    std::uint64_t startTime = 0; // clock ticks since boot, field 22 of /proc/<pid>/stat
    std::int32_t uid = 0;
};

// The system's authorisation service. Throws AuthorityError when it cannot give an answer.
class Authority {
public:
    virtual ~Authority() = default;
    // Whether `subject` may perform `actionID`; the user may be asked to authenticate.
    virtual bool checkAuthorization(const ProcessSubject& subject, const std::string& actionID) = 0;
};

class AuthorityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a caller must be: the installed program, root-owned and writable by nobody else, with
// the SHA-256 that the installation recorded.
struct ClientRequirement {
    std::filesystem::path installedExecutable;
    std::filesystem::path recordedHashFile; // 64 lower-case hex digits, root-owned
    std::filesystem::path procRoot = "/proc";
};

// A caller that passed, for re-checking that the same process is still the one connected.
struct VerifiedClient {
    ProcessSubject subject;
};

// Decides whether a connected process may use the helper: its credentials from the socket,
// its executable against the requirement, its start time unchanged from first look to last,
// then the authority. Every step is logged; nothing is cached between connections.
class ClientCheck {
public:
    ClientCheck(ClientRequirement requirement, Authority& authority, HelperLog& log);

    // The whole check: the caller filled in when it passed, nothing otherwise.
    std::optional<VerifiedClient> validateClient(const KestruneCore::PeerCredentials& peer);
    // Whether the verified process still runs with the start time it had when it was checked.
    bool stillSameProcess(const VerifiedClient& client) const;

private:
    std::optional<std::string> executableProblem(std::uint32_t pid) const;
    std::optional<std::uint64_t> startTime(std::uint32_t pid) const;

    ClientRequirement requirement_;
    Authority& authority_;
    HelperLog& log_;
};

} // namespace VelmoraFormatHelper
