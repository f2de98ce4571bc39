#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace KestruneCore {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method; // "GET" or "POST"
    std::string url;
    HttpHeaders headers;
    std::string body;
    // The whole exchange, connection and redirects included.
    std::chrono::milliseconds timeout{15000};
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers; // of the final response after redirects
    std::string body;

    // The first header of that name, compared without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;
};

// No connection, a time-out, a refused certificate, a forbidden redirect, a cancellation.
struct TransportError {
    std::string description;
};

using HttpResult = std::variant<HttpResponse, TransportError>;

// One request, one reply. Implementations are safe to call from several threads at once.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual HttpResult perform(const HttpRequest& request) = 0;
};

// libcurl, one easy handle per request. Only HTTPS is spoken, and the peer's certificate and
// name are always verified: against the system's trust store, or only against `caFile` when one
// is given (the loopback test server's own authority). A redirect is followed only to HTTPS on
// the host and port of the request's own address; any other is a TransportError.
class CurlHttpTransport : public HttpTransport {
public:
    struct Options {
        std::string caFile;
        // Set to abort every transfer in flight and refuse new ones (the program is ending).
        std::shared_ptr<std::atomic<bool>> abort;
    };

    explicit CurlHttpTransport(Options options = {});
    ~CurlHttpTransport() override;
    CurlHttpTransport(const CurlHttpTransport&) = delete;
    CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;
    HttpResult perform(const HttpRequest& request) override;

private:
    // One exchange without following redirects; `redirectTo` gets a redirect's target address.
    HttpResult performOnce(const HttpRequest& request, std::string& redirectTo);

    struct Share;
    Options options_;
    // Connections, TLS sessions and name lookups shared by the requests, so that a new handle
    // reuses an open connection or resumes the last session instead of a full handshake.
    std::unique_ptr<Share> share_;
};

// The parts of an absolute address, through libcurl's parser; nullopt when it does not parse.
struct WebAddress {
    std::string scheme; // lower case
    std::string host;   // lower case
    std::string port;   // the scheme's default when none is written
    std::string path;   // "/" at least

    static std::optional<WebAddress> parse(const std::string& url);
};

} // namespace KestruneCore
