#pragma once

// How one request and its reply travel between the program and the format helper over the
// helper's Unix socket: each message is a 4-byte big-endian length followed by that many bytes
// of JSON, at most 64 KiB. A connection carries exactly one request and one reply. A reply of
// length 0 means the helper could not encode its answer. Every wait has a deadline, so neither
// side hangs on a peer that stalls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "KestruneSupport/UniqueFd.h"

namespace KestruneCore {

// Where systemd listens for the helper (its socket unit names the same path).
inline constexpr const char* kFormatHelperSocketPath = "/run/org.velmora.Velmora.FormatHelper.sock";
inline constexpr std::size_t kHelperMessageMaxBytes = 64 * 1024;

using HelperDeadline = std::chrono::steady_clock::time_point;

// A failure to move a message, kept apart from any reply the helper sends.
class HelperTransportError : public std::runtime_error {
public:
    enum class Kind {
        connectFailed, // no socket, nobody listening, or no permission
        timedOut,      // the peer did not send or take the message before the deadline
        closed,        // the peer closed the connection before the whole message passed
        tooLarge,      // a length above kHelperMessageMaxBytes
        io,            // any other socket error
    };
    HelperTransportError(Kind kind, const std::string& message, bool inMessage = false)
        : std::runtime_error(message), kind_(kind), inMessage_(inMessage) {}
    Kind kind() const { return kind_; }
    // Whether a read failed after the message had begun (some of its bytes, or a length above
    // the limit, had arrived): the peer sent something, so it may be told what went wrong.
    bool inMessage() const { return inMessage_; }

private:
    Kind kind_;
    bool inMessage_;
};

// Writes one message; a payload above the limit is refused before anything is sent.
void writeHelperMessage(int fd, std::string_view payload, HelperDeadline deadline);
// Reads one message; an announced length above the limit is refused before its body is read.
// A length-0 message comes back as the empty string.
std::string readHelperMessage(int fd, HelperDeadline deadline);

// The process at the other end of a Unix socket, as the kernel recorded it at connect or listen.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
// Throws HelperTransportError (io) when the socket has no peer credentials.
PeerCredentials peerCredentials(int fd);

// Connects to the helper's socket without blocking past the deadline.
KestruneSupport::UniqueFd connectToHelper(const std::filesystem::path& socketPath, HelperDeadline deadline);

} // namespace KestruneCore
