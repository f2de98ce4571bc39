/*
 * Sends HTTPS requests through libcurl and splits absolute addresses into comparable parts. A
 * request runs as a loop of single exchanges under one deadline: each exchange uses a fresh easy
 * handle, whose callbacks fill a response on the calling thread's stack, and reports where a
 * redirect leads; the loop checks that target before going on. The share object carries
 * connections, TLS sessions and name lookups from one handle to the next, and one abort flag stops
 * all exchanges.
 */
#include "KestruneCore/Services/Telemetry/HttpTransport.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace KestruneCore {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmedASCII(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, reached by the callbacks through their user pointer. The abort flag is
// borrowed from the transport's options and may be null.
struct Exchange {
    HttpResponse response;
    const std::atomic<bool>* abort = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    ex->response.body.append(data, size * count);
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    // Each response of a redirect chain starts with its status line; keep only the last one's.
    if (line.starts_with("HTTP/")) {
        ex->response.headers.clear();
        return size * count;
    }
    // The first colon splits, so "X-A: b:c" gives "X-A" and "b:c"; the blank line that ends the
    // headers has no colon and is skipped.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        ex->response.headers.emplace_back(trimmedASCII(line.substr(0, colon)),
                                          trimmedASCII(line.substr(colon + 1)));
    return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(user);
    // A non-zero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which
    // performOnce() reports as "cancelled".
    return ex->abort && ex->abort->load() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct URLDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

} // namespace

// Owns the share handle and one mutex per kind of shared data. libcurl gets this object's address
// for its lock callbacks, so the object must stay where it is; the transport holds it by pointer.
struct CurlHttpTransport::Share {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Share() {
        handle = curl_share_init();
        if (!handle)
            return;
        curl_share_setopt(
            handle, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                static_cast<Share*>(user)->locks[data].lock();
            });
        curl_share_setopt(
            handle, CURLSHOPT_UNLOCKFUNC,
            +[](CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); });
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~Share() {
        // Runs while the mutexes still exist, since cleaning up the share can call the lock
        // callbacks.
        if (handle)
            curl_share_cleanup(handle);
    }
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalsIgnoringCase(k, name))
            return v;
    return std::nullopt;
}

CurlHttpTransport::CurlHttpTransport(Options options) : options_(std::move(options)) {
    initialiseCurlOnce();
    share_ = std::make_unique<Share>();
}

CurlHttpTransport::~CurlHttpTransport() = default;

namespace {

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether a redirect may be followed: only over HTTPS to the host and port of the first address,
// so that a reply cannot send the request, its headers and its body anywhere else.
bool sameOrigin(const std::optional<WebAddress>& origin, const std::optional<WebAddress>& target) {
    // Both ports come with the scheme's default filled in, so an address without a port matches
    // one that writes 443. When the first address did not parse, no redirect is followed.
    return origin && target && target->scheme == "https" && target->host == origin->host &&
           target->port == origin->port;
}

} // namespace

// Each round sends `hop`, a copy of the request that a redirect rewrites, while `origin` stays
// that of the first address, so a chain cannot drift away step by step.
HttpResult CurlHttpTransport::perform(const HttpRequest& request) {
    constexpr int kMaxRedirects = 10;
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    const auto origin = WebAddress::parse(request.url);
    HttpRequest hop = request;
    for (int redirects = 0;; ++redirects) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left truncates to 0, which libcurl would take as no time limit
        // at all, so the request ends here.
        if (left.count() <= 0)
            return TransportError{"timed out"};
        hop.timeout = left;
        std::string location;
        HttpResult result = performOnce(hop, location);
        auto* response = std::get_if<HttpResponse>(&result);
        // Errors and ordinary replies leave here, as does a redirect status without a target,
        // which the caller gets as it came.
        if (!response || !isRedirect(response->status) || location.empty())
            return result;
        // The counter is 10 once ten redirects have been followed, so at most eleven exchanges
        // run.
        if (redirects == kMaxRedirects)
            return TransportError{"too many redirects"};
        if (!sameOrigin(origin, WebAddress::parse(location)))
            return TransportError{"redirect to another address refused: " + location};
        // As browsers do: 303 always, and 301 and 302 after a POST, go on as a GET without the body.
        if (response->status == 303 || (hop.method == "POST" && response->status <= 302)) {
            // isRedirect() has let only redirect codes through, so "<= 302" means 301 or 302. A
            // 307 or 308 skips this and repeats the method and body.
            hop.method = "GET";
            hop.body.clear();
        }
        hop.url = location;
    }
}

HttpResult CurlHttpTransport::performOnce(const HttpRequest& request, std::string& redirectTo) {
    // Tested for each hop, so a cancellation between two of them stops the chain before another
    // transfer starts.
    if (options_.abort && options_.abort->load())
        return TransportError{"cancelled"};
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl)
        return TransportError{"could not start a transfer"};
    Exchange ex;
    ex.abort = options_.abort.get();
    char errorText[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed by perform(), which checks where each one leads first.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str());
    // Without this libcurl may use signals to time out name lookups, which does not go with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (share_->handle)
        curl_easy_setopt(c, CURLOPT_SHARE, share_->handle);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    // libcurl calls the progress callback, and so looks at the abort flag, only while progress
    // reporting is on.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // An explicit size lets the body hold NUL bytes. libcurl does not copy POSTFIELDS, so
        // request.body must stay unchanged until the transfer is over.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_slist* raw = nullptr;
    for (const auto& [k, v] : request.headers)
        raw = curl_slist_append(raw, (k + ": " + v).c_str());
    // A large body must not wait for a "100 Continue" that a plain server never sends.
    raw = curl_slist_append(raw, "Expect:");
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        if (rc == CURLE_ABORTED_BY_CALLBACK)
            return TransportError{"cancelled"};
        return TransportError{errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(rc))};
    }
    // Any HTTP status counts as a reply from here on, 404 or 500 included, since libcurl is not
    // told to fail on them.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    ex.response.status = status;
    char* location = nullptr;
    // libcurl resolves a relative target against the request's address, so the result is absolute.
    // The string belongs to the handle and is copied before the handle goes.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        redirectTo = location;
    return std::move(ex.response);
}

std::optional<WebAddress> WebAddress::parse(const std::string& url) {
    // Static, so it can run before any transport exists and must set libcurl up itself.
    initialiseCurlOnce();
    std::unique_ptr<CURLU, URLDeleter> u(curl_url());
    if (!u || url.empty())
        return std::nullopt;
    // Only an absolute address with a scheme of its own counts; nothing is guessed.
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || !text)
            return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    };
    WebAddress a;
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto path = part(CURLUPART_PATH, 0);
    if (!scheme || !host || host->empty())
        return std::nullopt;
    a.scheme = *scheme;
    a.host = *host;
    // Lower case lets sameOrigin() compare with ==; the path keeps its case, which can matter to a
    // server.
    for (auto* s : {&a.scheme, &a.host})
        std::transform(s->begin(), s->end(), s->begin(), [](unsigned char ch) { return std::tolower(ch); });
    a.port = port.value_or("");
    a.path = path.value_or("/");
    return a;
}

} // namespace KestruneCore
