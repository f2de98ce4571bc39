/*
 * Encodes and decodes the requests sent to the format helper and the replies it returns. Incoming
 * bytes first pass a shared step that insists on a non-empty JSON object, and only then are single
 * fields read. For a request, the "op" value decides which keys are allowed and which struct is
 * built. Replies have no such key, so the caller must pick the decoder that matches the request it
 * sent. Problems found in the bytes surface as DecodingError.
 */
#include "KestruneCore/Models/USB/FormatHelperProtocol.h"

#include <set>

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

namespace {

constexpr coding::EnumTable<FilesystemArg, 2> kFilesystemArgNames = {{
    {FilesystemArg::fat32, "fat32"},
    {FilesystemArg::exfat, "exfat"},
}};

// Turns raw bytes into a JSON object or throws; the what text names the message in the error.
KestruneSupport::Json parseObject(std::string_view bytes, std::string_view what) {
    // Tested ahead of parsing so that an empty message gets its own error text instead of being
    // reported as invalid JSON.
    if (bytes.empty())
        throw DecodingError(fmt::format("Empty {}.", what));
    // With exceptions switched off, a syntax error comes back as a discarded value, which is
    // turned into a DecodingError below. Callers thus need not handle the JSON library's parse
    // exception.
    KestruneSupport::Json j = KestruneSupport::Json::parse(bytes, nullptr, false);
    if (j.is_discarded())
        throw DecodingError(fmt::format("The {} is not valid JSON.", what));
    coding::requireObject(j, what);
    return j;
}

// The helper trusts nothing it is sent: a key it does not know is as wrong as a missing one.
void requireOnlyKeys(const KestruneSupport::Json& j, std::initializer_list<std::string_view> keys) {
    // The set holds views, not copies; the key lists passed in are string literals, so the views
    // stay valid.
    const std::set<std::string_view> allowed(keys);
    for (const auto& [key, value] : j.items())
        if (!allowed.contains(key))
            throw DecodingError(fmt::format("Unexpected key \"{}\".", key));
}

} // namespace

std::string toString(FilesystemArg value) {
    return coding::enumToString(kFilesystemArgNames, value);
}
std::optional<FilesystemArg> filesystemArgFromString(std::string_view raw) {
    return coding::enumFromString(kFilesystemArgNames, raw);
}
template <class J> void to_json(J& j, FilesystemArg value) {
    j = toString(value);
}
template <class J> void from_json(const J& j, FilesystemArg& value) {
    coding::enumFromJSON(j, value, kFilesystemArgNames, "FilesystemArg");
}
// The argument repeats the type to_json takes: this enum goes by value, the records below by const
// reference.
KESTRUNE_INSTANTIATE_JSON(FilesystemArg)

template <class J> void to_json(J& j, const VerificationResult& v) {
    j = J::object();
    j["passed"] = v.passed;
    j["mbrSignatureOK"] = v.mbrSignatureOK;
    j["partitionTypeByte"] = v.partitionTypeByte;
    j["partition1StartLBA"] = v.partition1StartLBA;
    j["entries123AreZeroed"] = v.entries123AreZeroed;
    j["bootSectorJumpOK"] = v.bootSectorJumpOK;
    j["bpbBytesPerSector"] = v.bpbBytesPerSector;
    j["bpbSectorsPerCluster"] = v.bpbSectorsPerCluster;
    j["bpbFilesystemMarker"] = v.bpbFilesystemMarker;
    j["observedVolumeLabel"] = v.observedVolumeLabel;
    j["failures"] = v.failures;
}

// Unlike a request, a reply is not checked for unknown keys, so extra ones are ignored here and in
// the FormatResult reader.
template <class J> void from_json(const J& j, VerificationResult& v) {
    using coding::required;
    coding::requireObject(j, "VerificationResult");
    v.passed = required<bool>(j, "passed");
    v.mbrSignatureOK = required<bool>(j, "mbrSignatureOK");
    v.partitionTypeByte = required<std::uint8_t>(j, "partitionTypeByte");
    v.partition1StartLBA = required<std::uint32_t>(j, "partition1StartLBA");
    v.entries123AreZeroed = required<bool>(j, "entries123AreZeroed");
    v.bootSectorJumpOK = required<bool>(j, "bootSectorJumpOK");
    v.bpbBytesPerSector = required<std::uint16_t>(j, "bpbBytesPerSector");
    v.bpbSectorsPerCluster = required<std::uint8_t>(j, "bpbSectorsPerCluster");
    v.bpbFilesystemMarker = required<std::string>(j, "bpbFilesystemMarker");
    v.observedVolumeLabel = required<std::string>(j, "observedVolumeLabel");
    v.failures = required<std::vector<std::string>>(j, "failures");
}
KESTRUNE_INSTANTIATE_JSON(const VerificationResult&)

template <class J> void to_json(J& j, const FormatResult& r) {
    j = J::object();
    j["success"] = r.success;
    j["exitCode"] = r.exitCode;
    // The C library defines stdout and stderr as macros, which is why the member names differ from
    // the keys.
    j["stdout"] = r.stdoutText;
    j["stderr"] = r.stderrText;
    // A present verification is nested as an object of its own, written by the VerificationResult
    // conversion above.
    coding::putOptional(j, "verification", r.verification);
    coding::putOptional(j, "error", r.error);
}

template <class J> void from_json(const J& j, FormatResult& r) {
    using coding::required;
    coding::requireObject(j, "FormatResult");
    r.success = required<bool>(j, "success");
    r.exitCode = required<std::int32_t>(j, "exitCode");
    r.stdoutText = required<std::string>(j, "stdout");
    r.stderrText = required<std::string>(j, "stderr");
    r.verification = coding::optional<VerificationResult>(j, "verification");
    r.error = coding::optional<std::string>(j, "error");
}
KESTRUNE_INSTANTIATE_JSON(const FormatResult&)

std::string encodeRequest(const HelperRequest& request) {
    // Starts as null and becomes an object with the first key assigned. Keys keep the order of
    // assignment, so "op" comes first in the text.
    KestruneSupport::OrderedJson j;
    if (const auto* f = std::get_if<FormatRequest>(&request)) {
        j["op"] = "format";
        j["bsdName"] = f->bsdName;
        j["filesystem"] = f->filesystem;
        j["volumeName"] = f->volumeName;
        j["clusterSizeBytes"] = f->clusterSizeBytes;
    } else {
        // The variant has just two alternatives, so this get cannot fail here; a third request
        // type would need its own branch, or it would throw std::bad_variant_access.
        const auto& v = std::get<VerifyRequest>(request);
        j["op"] = "verify";
        j["bsdName"] = v.bsdName;
        j["expectedFilesystem"] = v.expectedFilesystem;
        j["expectedVolumeName"] = v.expectedVolumeName;
    }
    return j.dump();
}

HelperRequest decodeRequest(std::string_view bytes) {
    using coding::required;
    const KestruneSupport::Json j = parseObject(bytes, "request");
    // Read before the key check, because the set of allowed keys depends on it.
    const auto op = required<std::string>(j, "op");
    if (op == "format") {
        // The list must include "op" itself, or each format request would be refused.
        requireOnlyKeys(j, {"op", "bsdName", "filesystem", "volumeName", "clusterSizeBytes"});
        // The values fill the struct by position, so their order must follow the fields of
        // FormatRequest; exchanging the two strings would still compile. The cluster size is
        // required even when it is 0, and no struct default stands in for a missing key.
        return FormatRequest{required<std::string>(j, "bsdName"), required<FilesystemArg>(j, "filesystem"),
                             required<std::string>(j, "volumeName"),
                             required<std::int64_t>(j, "clusterSizeBytes")};
    }
    if (op == "verify") {
        // A "clusterSizeBytes" key is refused here, although a format request needs it.
        requireOnlyKeys(j, {"op", "bsdName", "expectedFilesystem", "expectedVolumeName"});
        return VerifyRequest{required<std::string>(j, "bsdName"),
                             required<FilesystemArg>(j, "expectedFilesystem"),
                             required<std::string>(j, "expectedVolumeName")};
    }
    throw DecodingError(fmt::format("Unknown request \"{}\".", op));
}

std::string encodeFormatResult(const FormatResult& result) {
    // The assignment runs the to_json above, so the reply's keys appear in the order written
    // there.
    KestruneSupport::OrderedJson j = result;
    return j.dump();
}

FormatResult decodeFormatResult(std::string_view bytes) {
    // get starts from a default FormatResult and fills it through from_json; if that throws, the
    // caller receives no object at all.
    return parseObject(bytes, "format reply").get<FormatResult>();
}

std::string encodeVerificationResult(const VerificationResult& result) {
    KestruneSupport::OrderedJson j = result;
    return j.dump();
}

VerificationResult decodeVerificationResult(std::string_view bytes) {
    return parseObject(bytes, "verification reply").get<VerificationResult>();
}

} // namespace KestruneCore
