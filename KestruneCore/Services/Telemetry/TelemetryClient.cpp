/*
 * Turns each call into a JSON request for the transport, and each reply into an optional result
 * plus changes to the shared TelemetryState. Most calls go through postJSON or getJSON; scan
 * batches have their own path in postScanBatch, because their caller must tell an opt-out from a
 * failure. Registration has to come first: it sets the flag that sendHeartbeat and sendScanBatch
 * check, and stores the batch size and endpoint that sendScanBatch uses. A 404 to a POST clears
 * the flag again, and both stay quiet until a later registration succeeds. Bug reports, feature
 * requests and the lists do not check it.
 */
#include "KestruneCore/Services/Telemetry/TelemetryClient.h"

#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "KestruneSupport/Unicode.h"

namespace KestruneCore {

namespace {

// At least two letters must follow a dot after the @ sign for a match. The pattern has no anchors,
// so it finds an address in the middle of a longer text.
constexpr const char* kEmailPattern = "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}";
// Counted in UTF-8 characters, not bytes, so an excerpt can take up to 800 bytes.
constexpr std::size_t kValidationExcerpt = 200;

// Gives log lines the path in place of the whole URL. A text that does not parse comes back
// unchanged, so the log line still names its request.
std::string pathOf(const std::string& url) {
    if (auto a = WebAddress::parse(url))
        return a->path;
    return url;
}

// A 422 body may echo what the user typed: e-mail-like text is masked and only the start kept.
std::string validationExcerpt(const std::string& body) {
    // The loop below reads sequence lengths from lead bytes alone, which only works on valid
    // UTF-8; any other body gives an empty excerpt.
    if (!KestruneSupport::isValidUTF8(body))
        return {};
    std::string masked;
    try {
        // Masking comes before the cut: cutting first could split an address at the limit and
        // leave a piece that the pattern no longer matches.
        masked = KestruneSupport::regexReplace(kEmailPattern, body, "<redacted-email>");
    } catch (const std::invalid_argument&) {
        masked = body;
    }
    std::size_t chars = 0, i = 0;
    while (i < masked.size() && chars < kValidationExcerpt) {
        const auto c = static_cast<unsigned char>(masked[i]);
        // The lead byte gives the length of the sequence, so the cut never falls inside a
        // character. For example 0xC3, which starts "é", moves i by 2 but counts as one character.
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++chars;
    }
    return masked.substr(0, std::min(i, masked.size()));
}

// Treats an empty text like an absent one, so an optional field left blank by the user is not set
// in the request.
std::optional<std::string> nonEmpty(const std::optional<std::string>& s) {
    if (!s || s->empty())
        return std::nullopt;
    return s;
}

// Reads exactly `count` ASCII digits starting at `at`: position 5, count 2 in "2024-05" gives 5. A
// text that ends too early fails instead of being read past its end. `ok` is only ever cleared
// here, so a caller can make several reads and test it once afterwards.
int digits(std::string_view s, std::size_t at, std::size_t count, bool& ok) {
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') {
            ok = false;
            return 0;
        }
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

} // namespace

// The state is kept by reference and must outlive the client. A null log is allowed, and log()
// then writes nothing. An empty clock is replaced by Date::now, so clock_ can be called without a
// check.
TelemetryClient::TelemetryClient(const std::string& baseURL, InstallIdentity identity, TelemetryState& state,
                                 std::shared_ptr<HttpTransport> transport,
                                 std::shared_ptr<TelemetryLogSink> log, std::string locale, Clock clock)
    : baseURL_(baseURL), identity_(std::move(identity)), state_(state), transport_(std::move(transport)),
      log_(std::move(log)), locale_(std::move(locale)),
      clock_(clock ? std::move(clock) : Clock(&KestruneSupport::Date::now)) {
    // The methods append paths that begin with a slash, so a slash left at the end would give
    // "//api/v1".
    while (!baseURL_.empty() && baseURL_.back() == '/')
        baseURL_.pop_back();
    auto parsed = WebAddress::parse(baseURL_);
    // Throwing here means that no client exists without an https base; scanBatchURL relies on
    // base_ when it compares addresses. The message shows the address as it was passed in, before
    // the slashes were removed.
    if (!parsed || parsed->scheme != "https")
        throw std::invalid_argument("the web service address must be an absolute https address: " + baseURL);
    base_ = *parsed;
}

void TelemetryClient::log(TelemetryLogLevel level, const std::string& message) const {
    if (log_)
        log_->write(level, message);
}

HttpHeaders TelemetryClient::postHeaders() const {
    return {{"Content-Type", "application/json"},
            {"Accept", "application/json"},
            {"User-Agent", identity_.userAgent()}};
}

// Gives a value only for 200, 201 or 202 with a body that decodes. Every other ending is logged
// and becomes nullopt, so callers cannot tell the causes apart. The one change to the state made
// here is the cleared registration after a 404.
template <class Reply, class Message>
std::optional<Reply> TelemetryClient::postJSON(const std::string& url, const Message& body) {
    const std::string path = pathOf(url);
    HttpRequest request{"POST", url, postHeaders(), {}, kRequestTimeout};
    try {
        // An encoding failure ends the call before anything is sent.
        request.body = encodeMessage(body);
    } catch (const std::exception& e) {
        log(TelemetryLogLevel::error, fmt::format("encode failed for {}: {}", path, e.what()));
        return std::nullopt;
    }
    HttpResult result = transport_->perform(request);
    // Testing for the error first is what permits the plain std::get below, which throws when the
    // variant holds something else.
    if (const auto* error = std::get_if<TransportError>(&result)) {
        log(TelemetryLogLevel::standard, fmt::format("network error for {}: {}", path, error->description));
        return std::nullopt;
    }
    const auto& response = std::get<HttpResponse>(result);
    const long status = response.status;
    if (status == 0) {
        log(TelemetryLogLevel::error, fmt::format("non-HTTP response for {}", path));
        return std::nullopt;
    }
    if (status == 200 || status == 201 || status == 202) {
        try {
            // A success status with a body that does not decode counts as a failure.
            // registerInstall, for one, then leaves the state as it was.
            return decodeReply<Reply>(response.body);
        } catch (const std::exception& e) {
            log(TelemetryLogLevel::error,
                fmt::format("decode failed ({}) for {}: {}", status, path, e.what()));
            return std::nullopt;
        }
    }
    if (status == 204) {
        log(TelemetryLogLevel::standard, fmt::format("204 No Content for {}", path));
    } else if (status == 404) {
        log(TelemetryLogLevel::standard,
            fmt::format("404 install not found for {} \u2014 will re-register next launch", path));
        // This applies to any POST made here, a bug report included. Heartbeats and scan batches
        // are held back from now on until registerInstall succeeds.
        state_.setDidRegister(false);
    } else if (status == 422) {
        log(TelemetryLogLevel::error,
            fmt::format("422 validation error for {}: {}", path, validationExcerpt(response.body)));
    } else if (status == 429) {
        log(TelemetryLogLevel::standard, fmt::format("429 rate limited for {} retry_after={}", path,
                                                     response.header("Retry-After").value_or("?")));
    } else if (status >= 500 && status <= 599) {
        log(TelemetryLogLevel::standard, fmt::format("{} server error for {}", status, path));
    } else {
        log(TelemetryLogLevel::standard, fmt::format("{} unexpected for {}", status, path));
    }
    return std::nullopt;
}

// Differs from postJSON in two ways: any status from 200 to 299 is accepted, and the state is
// never touched, so a 404 here is only logged and does not clear the registration.
template <class Reply> std::optional<Reply> TelemetryClient::getJSON(const std::string& url) {
    const std::string path = pathOf(url);
    HttpRequest request{"GET",
                        url,
                        {{"Accept", "application/json"}, {"User-Agent", identity_.userAgent()}},
                        {},
                        kRequestTimeout};
    HttpResult result = transport_->perform(request);
    if (const auto* error = std::get_if<TransportError>(&result)) {
        log(TelemetryLogLevel::standard,
            fmt::format("GET {} network/decode error: {}", path, error->description));
        return std::nullopt;
    }
    const auto& response = std::get<HttpResponse>(result);
    if (response.status == 0)
        return std::nullopt;
    if (response.status < 200 || response.status > 299) {
        log(TelemetryLogLevel::standard, fmt::format("GET {} -> {}", path, response.status));
        return std::nullopt;
    }
    try {
        return decodeReply<Reply>(response.body);
    } catch (const std::exception& e) {
        log(TelemetryLogLevel::standard, fmt::format("GET {} network/decode error: {}", path, e.what()));
        return std::nullopt;
    }
}

// Without a usable reply nothing is stored, so the flag, batch size and endpoint of an earlier
// registration stay in force; only a 404 clears the flag, inside postJSON.
void TelemetryClient::registerInstall(bool telemetryOptedIn) {
    RegisterRequest request{identity_.id, identity_.appVersion, identity_.osVersion, locale_,
                            telemetryOptedIn};
    auto reply = postJSON<RegisterResponse>(baseURL_ + "/api/v1/installs/register", request);
    if (!reply)
        return;
    state_.setDidRegister(true);
    state_.setMaxBatchSize(reply->max_batch_size);
    state_.setScanBatchEndpoint(reply->telemetry_endpoint);
    // The drift is local time minus server time, so a positive value means the local clock is
    // ahead: 10:00:05 here against 10:00:00 there gives 5. The clock is read after the reply has
    // arrived, so the time the reply took on its way is included. A server time that does not
    // parse leaves the old drift in place.
    if (auto serverTime = parseServerTime(reply->server_time))
        state_.setLastClockDriftSeconds(clock_().timeIntervalSince1970 - serverTime->timeIntervalSince1970);
    log(TelemetryLogLevel::standard,
        fmt::format("register OK | install_id={} max_batch={}", identity_.id, reply->max_batch_size));
}

// `force` skips only the check against the time of the last heartbeat. An install that is not
// registered sends nothing even when forced.
void TelemetryClient::sendHeartbeat(bool force) {
    if (!force && !state_.shouldSendHeartbeat(clock_()))
        return;
    if (!state_.didRegister())
        return;
    HeartbeatRequest request{identity_.appVersion, identity_.osVersion};
    auto reply =
        postJSON<HeartbeatResponse>(baseURL_ + "/api/v1/installs/" + identity_.id + "/heartbeat", request);
    if (!reply)
        return;
    // An explicit refusal is not a heartbeat: the next launch tries again.
    if (reply->ok == false) {
        log(TelemetryLogLevel::standard, "heartbeat refused | ok=false");
        return;
    }
    // Stored only after an accepted reply, so a failed or refused heartbeat does not count as the
    // latest one.
    state_.setLastHeartbeatAt(clock_());
    log(TelemetryLogLevel::standard, "heartbeat OK");
}

// The stored endpoint comes from the registration reply. A missing, empty or unparsable one falls
// back silently, while one with another scheme, host or port is logged first. The path may differ
// freely.
std::string TelemetryClient::scanBatchURL() const {
    const std::string fallback = baseURL_ + "/api/v1/scans/batch";
    const auto stored = state_.scanBatchEndpoint();
    if (!stored || stored->empty())
        return fallback;
    const auto address = WebAddress::parse(*stored);
    if (!address)
        return fallback;
    // The server may move scan batches, but not off this service or off HTTPS.
    if (address->scheme == "https" && address->host == base_.host && address->port == base_.port)
        return *stored;
    log(TelemetryLogLevel::standard,
        fmt::format("scan-batch endpoint {} refused \u2014 not https on {}; using {}", *stored, base_.host,
                    fallback));
    return fallback;
}

// `totals` is written only together with Outcome::sent; for the other outcomes it keeps what the
// caller put in. The state changes only on a 404: recording an opt-out is left to sendScanBatch.
TelemetryClient::Outcome TelemetryClient::postScanBatch(const std::string& url, const ScanBatchRequest& body,
                                                        ScanBatchTotals& totals) {
    HttpRequest request{"POST", url, postHeaders(), {}, kScanBatchTimeout};
    try {
        request.body = encodeMessage(body);
    } catch (const std::exception& e) {
        log(TelemetryLogLevel::error, fmt::format("encode failed for scan batch: {}", e.what()));
        return Outcome::failed;
    }
    HttpResult result = transport_->perform(request);
    if (const auto* error = std::get_if<TransportError>(&result)) {
        log(TelemetryLogLevel::standard, fmt::format("scan-batch network error: {}", error->description));
        return Outcome::failed;
    }
    const auto& response = std::get<HttpResponse>(result);
    switch (response.status) {
    case 0:
        return Outcome::failed;
    case 200:
    // Unlike in postJSON, 201 is not a success here and ends in the default case.
    case 202:
        try {
            const auto reply = decodeReply<ScanBatchResponse>(response.body);
            totals = {reply.accepted, reply.rejected};
            return Outcome::sent;
        } catch (const std::exception& e) {
            log(TelemetryLogLevel::error, fmt::format("scan-batch decode failed: {}", e.what()));
            return Outcome::failed;
        }
    case 204:
        return Outcome::optedOut;
    case 404:
        log(TelemetryLogLevel::standard, "scan-batch 404 \u2014 install gone, forcing re-register");
        state_.setDidRegister(false);
        return Outcome::failed;
    case 429:
        log(TelemetryLogLevel::standard,
            fmt::format("scan-batch 429 retry_after={}", response.header("Retry-After").value_or("?")));
        return Outcome::failed;
    default:
        // Only the sizes go to the log, neither the reply text nor the events.
        log(TelemetryLogLevel::error,
            fmt::format("scan-batch {} | resp_bytes={} sent_bytes={}", response.status, response.body.size(),
                        request.body.size()));
        return Outcome::failed;
    }
}

// An empty list gives zero totals without a request, whereas nullopt means that the install is not
// registered or has been opted out. Zero totals can also mean that every chunk failed. With 250
// events and a batch size of 100 the chunks hold 100, 100 and 50; if the second fails, the sums
// come from the first and third replies alone.
std::optional<TelemetryClient::ScanBatchTotals>
TelemetryClient::sendScanBatch(const std::vector<TelemetryScanEvent>& events) {
    if (events.empty())
        return ScanBatchTotals{};
    if (!state_.didRegister() || state_.serverConfirmedOptOut())
        return std::nullopt;
    // Resolved once before the loop, so all chunks of a call go to the same address and a refused
    // endpoint is logged once, not per chunk.
    const std::string url = scanBatchURL();
    ScanBatchTotals sum;
    for (auto& chunkEvents : chunked(events, state_.maxBatchSize())) {
        // The chunks are copies made by chunked, so moving them out leaves the caller's events
        // untouched.
        ScanBatchRequest request{identity_.id, std::move(chunkEvents)};
        ScanBatchTotals chunk;
        switch (postScanBatch(url, request, chunk)) {
        case Outcome::sent:
            sum.accepted += chunk.accepted;
            sum.rejected += chunk.rejected;
            break;
        // A failed chunk adds nothing to the sums and does not stop the ones after it.
        case Outcome::failed:
            break;
        case Outcome::optedOut:
            // Kept in the state so that later calls stop at the check above. The sums of chunks
            // already sent in this call are dropped with the nullopt.
            state_.setServerConfirmedOptOut(true);
            log(TelemetryLogLevel::standard, "scan batch: server confirmed opt-out \u2014 stopping");
            return std::nullopt;
        }
    }
    log(TelemetryLogLevel::standard, fmt::format("scan batch sent | accepted={} rejected={} events={}",
                                                 sum.accepted, sum.rejected, events.size()));
    return sum;
}

std::vector<std::vector<TelemetryScanEvent>>
TelemetryClient::chunked(const std::vector<TelemetryScanEvent>& events, std::int64_t size) {
    // A step of 0 would never advance the loop, and a negative size would turn into a huge
    // unsigned one.
    if (size < 1)
        return {events};
    std::vector<std::vector<TelemetryScanEvent>> out;
    const std::size_t step = static_cast<std::size_t>(size);
    // Five events with size 2 give chunks of 2, 2 and 1. start + step cannot wrap: once start is
    // above 0, step is already smaller than the number of events.
    for (std::size_t start = 0; start < events.size(); start += step)
        out.emplace_back(events.begin() + static_cast<std::ptrdiff_t>(start),
                         events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), start + step)));
    return out;
}

// Needs no registration, and returns the id that the server gave the report. An empty e-mail, log
// or attachment list is left out of the request, just like an absent one.
std::optional<std::string>
TelemetryClient::submitBugReport(BugSeverity severity, const std::string& title, const std::string& body,
                                 const std::optional<std::string>& replyEmail,
                                 const std::optional<std::string>& diagnosticLog,
                                 const std::optional<std::vector<LogAttachment>>& attachments) {
    SubmitBugRequest request;
    request.install_id = identity_.id;
    request.app_version = identity_.appVersion;
    request.os_version = identity_.osVersion;
    request.severity = severity;
    request.title = title;
    request.body = body;
    request.reply_email = nonEmpty(replyEmail);
    request.diagnostic_log = nonEmpty(diagnosticLog);
    if (attachments && !attachments->empty())
        request.log_attachments = attachments;
    auto reply = postJSON<SubmitBugResponse>(baseURL_ + "/api/v1/bug-reports", request);
    if (!reply)
        return std::nullopt;
    log(TelemetryLogLevel::standard, fmt::format("bug-report submitted | id={}", reply->id));
    return reply->id;
}

// Works like submitBugReport, and also hands back the vote count from the reply.
std::optional<TelemetryClient::FeatureSubmission>
TelemetryClient::submitFeatureRequest(const std::string& title, const std::string& body,
                                      const std::optional<std::string>& replyEmail) {
    SubmitFeatureRequest request{identity_.id, title, body, nonEmpty(replyEmail)};
    auto reply = postJSON<SubmitFeatureResponse>(baseURL_ + "/api/v1/feature-requests", request);
    if (!reply)
        return std::nullopt;
    log(TelemetryLogLevel::standard,
        fmt::format("feature-request submitted | id={} votes={}", reply->id, reply->vote_count));
    return FeatureSubmission{reply->id, reply->vote_count};
}

// Page 2 without a status ends in "?page=2&per_page=25". The page is not range-checked and the
// status is not percent-encoded, so callers pass enum names from toString, not free text. An empty
// result means the URL does not parse, and both list methods then give up without a request.
std::string TelemetryClient::listURL(const char* path, std::int64_t page,
                                     const std::optional<std::string>& status) const {
    std::string url = fmt::format("{}{}?page={}&per_page={}", baseURL_, path, page, kPageSize);
    if (status)
        url += "&status=" + *status;
    return WebAddress::parse(url) ? url : std::string();
}

std::optional<PaginatedResponse<BugReportSummary>>
TelemetryClient::listBugReports(std::int64_t page, std::optional<BugStatus> status) {
    const std::string url = listURL("/api/v1/bug-reports", page,
                                    status ? std::optional<std::string>(toString(*status)) : std::nullopt);
    if (url.empty())
        return std::nullopt;
    return getJSON<PaginatedResponse<BugReportSummary>>(url);
}

std::optional<PaginatedResponse<FeatureRequestSummary>>
TelemetryClient::listFeatureRequests(std::int64_t page, std::optional<FeatureStatus> status) {
    const std::string url = listURL("/api/v1/feature-requests", page,
                                    status ? std::optional<std::string>(toString(*status)) : std::nullopt);
    if (url.empty())
        return std::nullopt;
    return getJSON<PaginatedResponse<FeatureRequestSummary>>(url);
}

// Reads fields at fixed positions. The shortest valid text has 20 characters, 19 for date and time
// plus "Z", and checking that length first keeps the index tests in range.
std::optional<KestruneSupport::Date> TelemetryClient::parseServerTime(std::string_view s) {
    // yyyy-MM-ddTHH:mm:ss then Z or ±HH:mm; no fractional seconds.
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    bool ok = true;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 2024-05 is stored as 124 and 4.
    tm.tm_year = digits(s, 0, 4, ok) - 1900;
    tm.tm_mon = digits(s, 5, 2, ok) - 1;
    tm.tm_mday = digits(s, 8, 2, ok);
    tm.tm_hour = digits(s, 11, 2, ok);
    tm.tm_min = digits(s, 14, 2, ok);
    tm.tm_sec = digits(s, 17, 2, ok);
    if (!ok || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return std::nullopt;
    long offset = 0;
    // Whatever follows the seconds must be a complete zone, which is why a fraction such as ".5Z"
    // is refused.
    const std::string_view zone = s.substr(19);
    if (zone == "Z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const int hh = digits(zone, 1, 2, ok), mm = digits(zone, 4, 2, ok);
        if (!ok || hh > 23 || mm > 59)
            return std::nullopt;
        // Seconds by which the zone is ahead of UTC, subtracted below: "+02:00" gives 7200, so
        // 10:00 there becomes 08:00 UTC.
        offset = (zone[0] == '+' ? 1 : -1) * (hh * 3600L + mm * 60L);
    } else {
        return std::nullopt;
    }
    // timegm reads the fields as UTC. mktime would apply the machine's own time zone and falsify
    // the stored drift.
    const time_t t = ::timegm(&tm);
    return KestruneSupport::Date{static_cast<double>(t - offset)};
}

} // namespace KestruneCore
