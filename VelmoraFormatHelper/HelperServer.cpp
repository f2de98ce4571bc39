/*
 * Accepts connections and serves each on a thread of its own: caller check, one request read,
 * dispatch to the service, one reply. The accept loop blocks in poll until stop rings an eventfd,
 * then joins every worker before it returns. The worker list has no lock and belongs to run and
 * the destructor, so run must have returned before the server is destroyed. A caller that fails
 * the check or sends nothing gets no reply.
 */
#include "VelmoraFormatHelper/HelperServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "KestruneCore/Models/ModelCoding.h"
#include "KestruneCore/Services/USB/FileIO.h"

namespace VelmoraFormatHelper {

using namespace KestruneCore;

namespace {

// An absolute point on the steady clock: the time limit starts when this is called, and changes to
// the wall clock do not shift it.
HelperDeadline after(std::chrono::milliseconds span) {
    return std::chrono::steady_clock::now() + span;
}

// Anything the encoder cannot write (text that is not UTF-8) or that would not fit a message
// becomes the empty reply, which the program reports as an undecodable answer.
template <class Encode> std::string encodedOrEmpty(Encode&& encode) {
    try {
        std::string bytes = encode();
        return bytes.size() <= kHelperMessageMaxBytes ? bytes : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

std::string refusalReply(bool verifyRequest, const std::string& message) {
    if (verifyRequest)
        return encodedOrEmpty(
            [&] { return encodeVerificationResult(FormatHelperService::verificationFailure(message)); });
    return encodedOrEmpty([&] { return encodeFormatResult(FormatHelperService::replyFailure(message)); });
}

// The refusal of a request that could not be decoded, in the shape its "op" asks for; the
// program sends only format requests, so anything unreadable is answered as one.
std::string malformedRequestRefusal(std::string_view bytes, const std::string& reason) {
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw, which the
    // isObject test then filters out.
    KestruneSupport::Json j = KestruneSupport::Json::parse(bytes, nullptr, false);
    const bool isObject = !j.is_discarded() && j.is_object();
    const bool verifyRequest = isObject && j.contains("op") && j["op"] == "verify";
    // A request that decodes once its filesystem is replaced by a known one names the value.
    if (isObject && j.contains("op") && j["op"].is_string()) {
        const char* key = j["op"] == "format" ? "filesystem" : verifyRequest ? "expectedFilesystem" : nullptr;
        if (key && j.contains(key) && j[key].is_string() &&
            !filesystemArgFromString(j[key].get<std::string>())) {
            const std::string raw = j[key];
            j[key] = "exfat";
            try {
                // Only whether this throws matters. If the request has another fault as well,
                // control falls through to the general refusal at the end.
                decodeRequest(j.dump());
                const std::string shown = raw.size() > 32 ? raw.substr(0, 32) + "\u2026" : raw;
                return refusalReply(verifyRequest,
                                    "Unknown filesystem '" + shown + "' \u2014 must be fat32 or exfat");
            } catch (const DecodingError&) {
            }
        }
    }
    return refusalReply(verifyRequest, "The format helper could not read the request: " + reason);
}

} // namespace

HelperServer::HelperServer(int listenFd, ClientCheck& check, FormatHelperService& service, HelperLog& log,
                           Options options)
    : listenFd_(listenFd), check_(check), service_(service), log_(log), options_(options),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without this descriptor stop could not wake the poll in run, so construction fails instead.
    if (!stopFd_)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

HelperServer::~HelperServer() {
    stop();
    // Workers use this object's members, so they must all be joined before those are destroyed.
    reapFinished(true);
}

void HelperServer::stop() {
    // run never drains the eventfd, so once rung it stays readable, and a run started later ends
    // at its first poll.
    fileio::ring(stopFd_.get());
}

void HelperServer::reapFinished(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        // A worker sets done as its last act, so joining a finished one hardly waits. With all
        // set, the join also waits for workers still busy, which can take as long as a format.
        if (all || it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void HelperServer::run() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            log_.write(fmt::format("listener: poll failed: {}", std::strerror(errno)));
            break;
        }
        // Checked before accepting, so a stop wins over a connection that is already waiting.
        if (fds[1].revents != 0)
            break;
        // SOCK_CLOEXEC keeps the connection from being inherited by the tools that the service
        // starts.
        KestruneSupport::UniqueFd connection(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
        // Done before the count below, so finished workers do not use up the connection limit.
        reapFinished(false);
        if (!connection) {
            // The connection that could not be accepted stays queued and poll would report it
            // again at once, so without the pause the loop would spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                ::poll(nullptr, 0, 100); // out of descriptors: let the running connections finish
            continue;
        }
        if (static_cast<int>(workers_.size()) >= options_.maxConnections) {
            log_.write("listener: too many connections at once; one closed unanswered");
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The shared holder lets the thread's lambda be copied although the descriptor has a
        // single owner; serveConnection takes it over and closes it on return.
        auto fd = std::make_shared<KestruneSupport::UniqueFd>(std::move(connection));
        workers_.push_back({std::thread([this, fd, done] {
                                serveConnection(std::move(*fd));
                                done->store(true);
                            }),
                            done});
    }
    reapFinished(true);
}

void HelperServer::serveConnection(KestruneSupport::UniqueFd connection) {
    PeerCredentials peer;
    try {
        peer = peerCredentials(connection.get());
    } catch (const HelperTransportError&) {
        // A failed lookup is not decided here: pid 0 goes on to the caller check, which gives the
        // verdict.
        peer.pid = 0;
    }
    log_.write(fmt::format("shouldAcceptNewConnection \u2014 pid={}", peer.pid));
    const auto client = check_.validateClient(peer);
    if (!client) {
        log_.write(fmt::format("REJECTED connection pid={} \u2014 caller check did not pass", peer.pid));
        return;
    }
    log_.write(fmt::format("connection accepted pid={}", peer.pid));

    std::string reply;
    try {
        const std::string request = readHelperMessage(connection.get(), after(options_.requestTimeLimit));
        // The callback refers to the local client, which is valid because answer finishes before
        // this function returns.
        reply = answer(
            service_, request, [&] { return check_.stillSameProcess(*client); }, log_);
    } catch (const HelperTransportError& e) {
        log_.write(fmt::format("request unreadable (pid={}): {}", peer.pid, e.what()));
        // A caller that sent nothing at all is not answered; one whose message began is told.
        if (!e.inMessage())
            return;
        // The message never arrived whole, so its kind is unknown and the refusal takes the format
        // shape.
        reply = refusalReply(false, std::string("The format helper could not read the request: ") + e.what());
    }
    try {
        // The reply's time limit starts only now, so a long format does not use it up.
        writeHelperMessage(connection.get(), reply, after(options_.replyTimeLimit));
    } catch (const HelperTransportError& e) {
        log_.write(fmt::format("reply not delivered (pid={}): {}", peer.pid, e.what()));
    }
}

// Works from its arguments alone and uses none of the server's members. Bytes that do not decode
// are refused without reaching the service.
std::string HelperServer::answer(FormatHelperService& service, std::string_view bytes,
                                 const std::function<bool()>& callerUnchanged, HelperLog& log) {
    HelperRequest request;
    try {
        request = decodeRequest(bytes);
    } catch (const std::exception& e) { // DecodingError, or the JSON library's own
        log.write(std::string("request refused: ") + e.what());
        return malformedRequestRefusal(bytes, e.what());
    }
    if (const auto* f = std::get_if<FormatRequest>(&request)) {
        FormatResult result;
        // The service lets some exceptions through. One that escaped from here would leave the
        // worker thread and end the whole process, so each becomes a failure reply.
        try {
            result = service.format(*f, callerUnchanged);
        } catch (const std::exception& e) {
            result = FormatHelperService::replyFailure(e.what());
        }
        return encodedOrEmpty([&] { return encodeFormatResult(result); });
    }
    VerificationResult result;
    try {
        // Whatever is not a format is taken as a verify; std::get throws on any other kind, and
        // inside the try that too becomes a failure reply.
        result = service.verify(std::get<VerifyRequest>(request));
    } catch (const std::exception& e) {
        result = FormatHelperService::verificationFailure(e.what());
    }
    return encodedOrEmpty([&] { return encodeVerificationResult(result); });
}

} // namespace VelmoraFormatHelper
