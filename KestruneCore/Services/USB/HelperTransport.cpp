/*
 * Moves length-prefixed messages over a stream socket and opens the Unix socket that carries them.
 * Both directions follow one pattern: try the transfer without blocking, and only when the kernel
 * says it would block, wait in poll for what remains of the deadline. The deadline is an absolute
 * point in time, so header, body and retries draw on the same budget. Failures leave as
 * HelperTransportError, whose kind separates a timeout, a closed peer, an oversized message and
 * other socket errors.
 */
#include "KestruneCore/Services/USB/HelperTransport.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fmt/format.h>

namespace KestruneCore {

namespace {

using Kind = HelperTransportError::Kind;

// Rounds down to whole milliseconds, so 0.4 ms left already gives 0. The result is never negative,
// because poll takes a negative timeout as "wait forever".
int millisecondsLeft(HelperDeadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0)
        return 0;
    // poll takes an int; without the clamp a very distant deadline could turn negative when
    // narrowed.
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; throws timedOut at the deadline.
void awaitReady(int fd, short events, HelperDeadline deadline, std::string_view what,
                bool inMessage = false) {
    for (;;) {
        pollfd p{fd, events, 0};
        // Worked out again on each pass, so a wait cut short by a signal resumes with the time
        // that is left. A timeout of 0 still makes poll check once, so a socket that is ready at
        // the deadline gets through.
        const int timeout = millisecondsLeft(deadline);
        const int n = ::poll(&p, 1, timeout);
        if (n > 0)
            return; // errors and hang-ups show up in the read or write that follows
        if (n == 0)
            throw HelperTransportError(Kind::timedOut, fmt::format("Timed out while {}.", what), inMessage);
        if (errno != EINTR)
            throw HelperTransportError(
                Kind::io, fmt::format("Waiting while {} failed: {}", what, std::strerror(errno)));
    }
}

void sendAll(int fd, const char* data, std::size_t size, HelperDeadline deadline) {
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE, which by
        // default ends the process. MSG_DONTWAIT keeps the call from blocking even if the
        // descriptor itself is in blocking mode, so the deadline holds for either kind.
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // The kernel may take only part of the data: if 600 of 1004 bytes are accepted, the
            // next pass sends the other 404 from offset 600.
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            awaitReady(fd, POLLOUT, deadline, "sending a message to the format helper connection");
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            throw HelperTransportError(Kind::closed,
                                       "The other side closed the connection while a message was sent.");
        throw HelperTransportError(Kind::io,
                                   fmt::format("Sending a message failed: {}", std::strerror(errno)));
    }
}

// Reads exactly `size` bytes; `startedMessage` says whether an early end cuts a message short.
void receiveAll(int fd, char* data, std::size_t size, HelperDeadline deadline, bool startedMessage) {
    std::size_t done = 0;
    // With a size of 0, as for the body of an empty message, the loop does not run and the socket
    // is not touched.
    while (done < size) {
        const ssize_t n = ::recv(fd, data + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            // One byte is enough, even a header byte: if 2 of the 4 header bytes arrive and the
            // peer then closes or stalls, the error is marked as inside a message.
            startedMessage = true;
            continue;
        }
        // At least one byte is still wanted here, so a result of 0 can only mean that the peer
        // ended the stream.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            throw HelperTransportError(Kind::closed,
                                       startedMessage
                                           ? "The connection ended in the middle of a message."
                                           : "The other side closed the connection without a message.",
                                       startedMessage);
        // From here on n is negative, so errno belongs to this recv.
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            awaitReady(fd, POLLIN, deadline, "waiting for a message on the format helper connection",
                       startedMessage);
            continue;
        }
        throw HelperTransportError(Kind::io,
                                   fmt::format("Receiving a message failed: {}", std::strerror(errno)));
    }
}

} // namespace

void writeHelperMessage(int fd, std::string_view payload, HelperDeadline deadline) {
    // A payload of exactly the limit passes. The check also ensures that the narrowing to 32 bits
    // below loses nothing.
    if (payload.size() > kHelperMessageMaxBytes)
        throw HelperTransportError(Kind::tooLarge,
                                   fmt::format("A message of {} bytes is above the limit of {} bytes.",
                                               payload.size(), kHelperMessageMaxBytes));
    const auto length = static_cast<std::uint32_t>(payload.size());
    // Header and payload share one buffer, so sendAll has a single offset to track across partial
    // sends.
    std::string frame(4 + payload.size(), '\0');
    // Most significant byte first: a payload of 300 bytes (0x012C) gets the header 0, 0, 1, 44.
    frame[0] = static_cast<char>(length >> 24);
    frame[1] = static_cast<char>(length >> 16);
    frame[2] = static_cast<char>(length >> 8);
    frame[3] = static_cast<char>(length);
    std::memcpy(frame.data() + 4, payload.data(), payload.size());
    sendAll(fd, frame.data(), frame.size(), deadline);
}

std::string readHelperMessage(int fd, HelperDeadline deadline) {
    std::array<unsigned char, 4> header{};
    receiveAll(fd, reinterpret_cast<char*>(header.data()), header.size(), deadline, false);
    // Each byte is widened to 32 unsigned bits before the shift, so a top byte of 0x80 or more
    // does not run into the sign bit of an int. The header 0, 0, 1, 44 gives 256 + 44 = 300.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // Must come before the allocation below, since four header bytes can announce almost 4 GiB.
    if (length > kHelperMessageMaxBytes)
        throw HelperTransportError(Kind::tooLarge,
                                   fmt::format("A message announced {} bytes, above the limit of {} bytes.",
                                               length, kHelperMessageMaxBytes),
                                   true);
    std::string payload(length, '\0');
    // The header has already arrived, so an end before the first body byte still counts as inside
    // the message.
    receiveAll(fd, payload.data(), payload.size(), deadline, true);
    return payload;
}

PeerCredentials peerCredentials(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    // The kernel writes back how much it filled in. A shorter answer is refused because untouched
    // fields would stay 0, and a uid of 0 reads as root.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
        throw HelperTransportError(
            Kind::io, fmt::format("The connection has no peer credentials: {}", std::strerror(errno)));
    return {cred.pid, cred.uid, cred.gid};
}

KestruneSupport::UniqueFd connectToHelper(const std::filesystem::path& socketPath, HelperDeadline deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // The comparison is >= to leave room for the terminating null: Linux has 108 bytes in
    // sun_path, so the longest path accepted is 107 bytes.
    if (path.size() >= sizeof address.sun_path)
        throw HelperTransportError(Kind::connectFailed,
                                   "The format helper's socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    KestruneSupport::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        throw HelperTransportError(Kind::io, fmt::format("Cannot create a socket: {}", std::strerror(errno)));
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        if (errno == EINTR)
            continue;
        // A full backlog: a Unix socket makes no progress of its own, so try again shortly.
        if (errno == EAGAIN && millisecondsLeft(deadline) > 0) {
            ::poll(nullptr, 0, 10);
            continue;
        }
        // EAGAIN gets here only once the time is used up, so a backlog that stays full is reported
        // as a timeout and not as a failed connection. The connect is tried at least once, even
        // with a deadline already past.
        if (errno == EAGAIN)
            throw HelperTransportError(Kind::timedOut, "Timed out while connecting to the format helper.");
        throw HelperTransportError(
            Kind::connectFailed,
            fmt::format("Cannot connect to the format helper at {}: {}", path, std::strerror(errno)));
    }
    return fd;
}

} // namespace KestruneCore
