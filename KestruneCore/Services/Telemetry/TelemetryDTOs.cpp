/*
 * Turns telemetry and feedback messages into JSON text and reads the service's replies back into
 * structs. Most requests become a Json tree through toJson, which the header's encodeMessage
 * template dumps; scan events and batches are written straight into a string through ObjectWriter.
 * Replies go from decodeReply to a readReply overload, which fetches members with the read helpers
 * and throws TelemetryDecodingError at the first that does not fit. Three tables tie the
 * enumerations to their wire and display texts and serve both directions.
 */
#include "KestruneCore/Services/Telemetry/TelemetryDTOs.h"

#include <cmath>

#include <fmt/format.h>

#include "KestruneSupport/Unicode.h"

using KestruneSupport::Json;

namespace KestruneCore {

namespace {

// One enumerator with its wire text (`raw`) and its text for the user (`display`). Writing,
// reading and display all use these rows, so a new enumerator needs one too.
template <class E> struct EnumRow {
    E value;
    const char* raw;
    const char* display;
};

constexpr EnumRow<BugSeverity> kSeverityRows[] = {
    {BugSeverity::crash, "crash", "Crash"},
    {BugSeverity::broken, "broken", "Broken"},
    {BugSeverity::annoying, "annoying", "Annoying"},
    {BugSeverity::cosmetic, "cosmetic", "Cosmetic"},
};
constexpr EnumRow<BugStatus> kBugStatusRows[] = {
    {BugStatus::new_, "new", "New"},
    {BugStatus::investigating, "investigating", "Investigating"},
    {BugStatus::fixed, "fixed", "Fixed"},
    {BugStatus::wont_fix, "wont_fix", "Won't fix"},
    {BugStatus::duplicate, "duplicate", "Duplicate"},
};
constexpr EnumRow<FeatureStatus> kFeatureStatusRows[] = {
    {FeatureStatus::open, "open", "Open"},
    {FeatureStatus::planned, "planned", "Planned"},
    {FeatureStatus::shipped, "shipped", "Shipped"},
    {FeatureStatus::declined, "declined", "Declined"},
};

// A value without a row falls back to the first one, so an unlisted severity would read as
// "crash". The reference stays valid because the tables are static.
template <class Rows, class E> const auto& rowOf(const Rows& rows, E v) {
    for (const auto& r : rows)
        if (r.value == v)
            return r;
    return rows[0];
}

// The match is exact and case-sensitive: "wont_fix" is found, "Wont_fix" gives none.
template <class E, class Rows> std::optional<E> fromRaw(const Rows& rows, std::string_view raw) {
    for (const auto& r : rows)
        if (raw == r.raw)
            return r.value;
    return std::nullopt;
}

// --- writing ---

void put(Json& j, const char* key, const std::string& v) {
    j[key] = v;
}
// A present but empty string is still written, as ""; only an absent one leaves the key out.
void put(Json& j, const char* key, const std::optional<std::string>& v) {
    if (v)
        j[key] = *v;
}

// --- reading ---

const Json& required(const Json& obj, const char* key) {
    // Checked first so that a reply of the wrong shape, such as an array, is reported as that and
    // not as a missing key.
    if (!obj.is_object())
        throw TelemetryDecodingError("expected an object");
    auto it = obj.find(key);
    if (it == obj.end())
        throw TelemetryDecodingError(fmt::format("key \"{}\" not found", key));
    if (it->is_null())
        throw TelemetryDecodingError(fmt::format("\"{}\" is null", key));
    return *it;
}

std::string readString(const Json& obj, const char* key) {
    const Json& v = required(obj, key);
    if (!v.is_string())
        throw TelemetryDecodingError(fmt::format("\"{}\" is not a string", key));
    return v.get<std::string>();
}

std::int64_t readInteger(const Json& obj, const char* key) {
    const Json& v = required(obj, key);
    // The parser holds non-negative whole numbers as unsigned, so they are tested first:
    // 9223372036854775807 passes, and one more throws instead of turning negative in the cast.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            throw TelemetryDecodingError(fmt::format("\"{}\" is out of range", key));
        return static_cast<std::int64_t>(u);
    }
    // Negative whole numbers get past this check; a number written as 3.0 is a floating value and
    // is refused.
    if (!v.is_number_integer())
        throw TelemetryDecodingError(fmt::format("\"{}\" is not an integer", key));
    return v.get<std::int64_t>();
}

template <class E, class Rows> E readEnum(const Json& obj, const char* key, const Rows& rows) {
    const std::string raw = readString(obj, key);
    if (auto e = fromRaw<E>(rows, raw))
        return *e;
    throw TelemetryDecodingError(fmt::format("\"{}\" has the unknown value \"{}\"", key, raw));
}

// `out` is filled along the way, so after a throw it may hold only some of the items and must not
// be used.
template <class Item> void readPage(const Json& j, PaginatedResponse<Item>& out) {
    const Json& data = required(j, "data");
    if (!data.is_array())
        throw TelemetryDecodingError("\"data\" is not an array");
    out.data.clear();
    out.data.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        Item item{};
        try {
            readReply(data[i], item);
        } catch (const TelemetryDecodingError& e) {
            // Rethrown with the position in front, so a fault in the third item reads: data[2]:
            // key "id" not found.
            throw TelemetryDecodingError(fmt::format("data[{}]: {}", i, e.what()));
        }
        out.data.push_back(std::move(item));
    }
    const Json& meta = required(j, "meta");
    try {
        readReply(meta, out.meta);
    } catch (const TelemetryDecodingError& e) {
        throw TelemetryDecodingError(fmt::format("meta: {}", e.what()));
    }
}

} // namespace

std::string toString(BugSeverity v) {
    return rowOf(kSeverityRows, v).raw;
}
std::string toString(BugStatus v) {
    return rowOf(kBugStatusRows, v).raw;
}
std::string toString(FeatureStatus v) {
    return rowOf(kFeatureStatusRows, v).raw;
}
std::string displayName(BugSeverity v) {
    return rowOf(kSeverityRows, v).display;
}
std::string displayName(BugStatus v) {
    return rowOf(kBugStatusRows, v).display;
}
std::string displayName(FeatureStatus v) {
    return rowOf(kFeatureStatusRows, v).display;
}
std::optional<BugSeverity> bugSeverityFromString(std::string_view raw) {
    return fromRaw<BugSeverity>(kSeverityRows, raw);
}
std::optional<BugStatus> bugStatusFromString(std::string_view raw) {
    return fromRaw<BugStatus>(kBugStatusRows, raw);
}
std::optional<FeatureStatus> featureStatusFromString(std::string_view raw) {
    return fromRaw<FeatureStatus>(kFeatureStatusRows, raw);
}

// The order of these calls is not the order on the wire; the sorting has to come from the Json
// object type.
Json toJson(const RegisterRequest& r) {
    Json j = Json::object();
    put(j, "install_id", r.install_id);
    put(j, "app_version", r.app_version);
    put(j, "os_version", r.os_version);
    put(j, "locale", r.locale);
    j["telemetry_opted_in"] = r.telemetry_opted_in;
    return j;
}

Json toJson(const HeartbeatRequest& r) {
    Json j = Json::object();
    put(j, "app_version", r.app_version);
    put(j, "os_version", r.os_version);
    return j;
}

namespace {

// Valid UTF-8 is read in place; only broken text pays for a repaired copy, and an empty `repaired`
// stands for "no copy made".
void appendString(std::string& out, std::string_view text) {
    const std::string repaired =
        KestruneSupport::isValidUTF8(text) ? std::string() : KestruneSupport::sanitizeUTF8(text);
    const std::string_view v = repaired.empty() ? text : std::string_view(repaired);
    out += '"';
    for (const char ch : v) {
        // Unsigned, so that bytes from 0x80 up, the parts of multi-byte characters, do not compare
        // as negative and land in the control-character branch below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20)
                out += fmt::format("\\u{:04x}", c);
            else
                out += ch;
        }
    }
    out += '"';
}

// Members must be added in ascending key order; absent optionals and numbers that are not finite
// are left out.
class ObjectWriter {
public:
    // The braces follow the writer's lifetime, so the text is complete only once the writer is
    // gone, and a nested writer must end before the outer one adds its next member.
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectWriter() { out_ += '}'; }

    void add(const char* key, std::string_view v) {
        name(key);
        appendString(out_, v);
    }
    void add(const char* key, const std::optional<std::string>& v) {
        if (v)
            add(key, std::string_view(*v));
    }
    void add(const char* key, const std::optional<std::int64_t>& v) {
        if (!v)
            return;
        name(key);
        out_ += fmt::format("{}", *v);
    }
    void add(const char* key, const std::optional<double>& v) {
        if (!v || !std::isfinite(*v))
            return;
        name(key);
        // Marks where this number starts, so that the search below does not find a dot or an "e"
        // in earlier text. A form such as 1e+20 has its "e" and gets no fraction.
        const std::size_t at = out_.size();
        out_ += fmt::format("{}", *v);
        // A whole number keeps its fraction, as the tree writer writes it: 128.0.
        if (out_.find_first_of(".e", at) == std::string::npos)
            out_ += ".0";
    }
    void add(const char* key, const std::optional<bool>& v) {
        if (!v)
            return;
        name(key);
        out_ += *v ? "true" : "false";
    }
    void add(const char* key, const std::optional<std::map<std::string, std::string>>& v) {
        if (!v)
            return;
        name(key);
        // The inner writer keeps its own comma state and closes its brace when this method
        // returns. The map iterates in key order, which keeps the ascending rule; an empty map
        // gives {}.
        ObjectWriter inner(out_);
        for (const auto& [k, value] : *v) {
            inner.name(k.c_str());
            appendString(out_, value);
        }
    }
    // Writes the separator, the key and the colon; the caller must append one value right after.
    // Used directly where no add overload fits, as for the "scans" array.
    void name(const char* key) {
        if (!first_)
            out_ += ',';
        first_ = false;
        appendString(out_, key);
        out_ += ':';
    }

private:
    std::string& out_;
    bool first_ = true;
};

void writeEvent(std::string& out, const TelemetryScanEvent& e) {
    ObjectWriter w(out);
    w.add("album", e.album);
    w.add("artist", e.artist);
    w.add("bit_depth", e.bit_depth);
    w.add("bpm", e.bpm);
    w.add("channel_count", e.channel_count);
    w.add("codec", e.codec);
    w.add("compatibility", e.compatibility);
    w.add("container_kind", e.container_kind);
    w.add("duration_seconds", e.duration_seconds);
    // The cast picks the string_view overload: a plain std::string converts just as well to
    // std::optional<std::string>, and the call would be ambiguous.
    w.add("fingerprint_b64", std::string_view(e.fingerprint_b64));
    w.add("is_transcode", e.is_transcode);
    w.add("key", e.key);
    w.add("lufs_integrated", e.lufs_integrated);
    w.add("quality_grade", e.quality_grade);
    w.add("sample_rate", e.sample_rate);
    w.add("scanned_at", std::string_view(e.scanned_at));
    w.add("title", e.title);
    w.add("transcode_reason", e.transcode_reason);
    w.add("true_peak_db", e.true_peak_db);
}

} // namespace

std::string encodeMessage(const TelemetryScanEvent& e) {
    std::string out;
    writeEvent(out, e);
    return out;
}

std::string encodeMessage(const ScanBatchRequest& r) {
    std::string out;
    // A rough guess of 400 bytes a scan, so 100 scans reserve 40064; a longer batch still grows
    // the string.
    out.reserve(64 + r.scans.size() * 400);
    {
        // The enclosing block ends `w` before the return, so the closing brace is already in `out`
        // when it is handed back.
        ObjectWriter w(out);
        w.add("install_id", std::string_view(r.install_id));
        w.name("scans");
        out += '[';
        for (std::size_t i = 0; i < r.scans.size(); ++i) {
            if (i)
                out += ',';
            writeEvent(out, r.scans[i]);
        }
        out += ']';
    }
    return out;
}

Json toJson(const LogAttachment& a) {
    Json j = Json::object();
    put(j, "filename", a.filename);
    put(j, "content", a.content);
    return j;
}

Json toJson(const SubmitBugRequest& r) {
    Json j = Json::object();
    put(j, "install_id", r.install_id);
    put(j, "app_version", r.app_version);
    put(j, "os_version", r.os_version);
    j["severity"] = toString(r.severity);
    put(j, "title", r.title);
    put(j, "body", r.body);
    put(j, "reply_email", r.reply_email);
    put(j, "diagnostic_log", r.diagnostic_log);
    // A present but empty list is sent as [], an absent one not at all.
    if (r.log_attachments) {
        Json list = Json::array();
        for (const auto& a : *r.log_attachments)
            list.push_back(toJson(a));
        j["log_attachments"] = std::move(list);
    }
    return j;
}

Json toJson(const SubmitFeatureRequest& r) {
    Json j = Json::object();
    put(j, "install_id", r.install_id);
    put(j, "title", r.title);
    put(j, "body", r.body);
    put(j, "reply_email", r.reply_email);
    return j;
}

void readReply(const Json& j, RegisterResponse& out) {
    out.install_id = readString(j, "install_id");
    out.server_time = readString(j, "server_time");
    out.telemetry_endpoint = readString(j, "telemetry_endpoint");
    out.max_batch_size = readInteger(j, "max_batch_size");
}

// Unlike the other readers, this one accepts a missing or null member: {} gives no `ok`, while the
// text "true" still throws.
void readReply(const Json& j, HeartbeatResponse& out) {
    if (!j.is_object())
        throw TelemetryDecodingError("expected an object");
    // Reset so that an `out` used before does not keep its old answer when the member is missing.
    out.ok.reset();
    auto it = j.find("ok");
    if (it == j.end() || it->is_null())
        return;
    if (!it->is_boolean())
        throw TelemetryDecodingError("\"ok\" is not a boolean");
    out.ok = it->get<bool>();
}

void readReply(const Json& j, ScanBatchResponse& out) {
    out.accepted = readInteger(j, "accepted");
    out.rejected = readInteger(j, "rejected");
}

void readReply(const Json& j, SubmitBugResponse& out) {
    out.id = readString(j, "id");
}

void readReply(const Json& j, SubmitFeatureResponse& out) {
    out.id = readString(j, "id");
    out.vote_count = readInteger(j, "vote_count");
}

void readReply(const Json& j, BugReportSummary& out) {
    out.id = readString(j, "id");
    out.title = readString(j, "title");
    out.body = readString(j, "body");
    // An unknown text fails the entry and, through readPage, the whole page, so a new value from
    // the service needs its enumerator and table row first.
    out.severity = readEnum<BugSeverity>(j, "severity", kSeverityRows);
    out.status = readEnum<BugStatus>(j, "status", kBugStatusRows);
    out.created_at = readString(j, "created_at");
}

void readReply(const Json& j, FeatureRequestSummary& out) {
    out.id = readString(j, "id");
    out.title = readString(j, "title");
    out.body = readString(j, "body");
    out.vote_count = readInteger(j, "vote_count");
    out.status = readEnum<FeatureStatus>(j, "status", kFeatureStatusRows);
    out.created_at = readString(j, "created_at");
}

void readReply(const Json& j, PaginationMeta& out) {
    out.current_page = readInteger(j, "current_page");
    out.last_page = readInteger(j, "last_page");
    out.per_page = readInteger(j, "per_page");
    out.total = readInteger(j, "total");
}

// readPage is local to this source, so callers reach it through these wrappers; a page of another
// item type needs its own.
void readReply(const Json& j, PaginatedResponse<BugReportSummary>& out) {
    readPage(j, out);
}

void readReply(const Json& j, PaginatedResponse<FeatureRequestSummary>& out) {
    readPage(j, out);
}

} // namespace KestruneCore
