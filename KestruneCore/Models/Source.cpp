/*
 * Compares library folders and converts them and their kinds to and from JSON. Writing turns the
 * identifier and the bookmark bytes into text and the dates into seconds; reading reverses each
 * step and throws DecodingError when one fails. The kind goes through the same name table in both
 * directions.
 */
#include "KestruneCore/Models/Source.h"

#include "KestruneCore/Models/ModelCodingImpl.h"
#include "KestruneSupport/Base64.h"
#include "KestruneSupport/Unicode.h"

namespace KestruneCore {

namespace {
constexpr coding::EnumTable<SourceKind, 3> kSourceKindNames = {{
    {SourceKind::source, "source"},
    {SourceKind::duplicateSource, "duplicateSource"},
    {SourceKind::reviewDestination, "reviewDestination"},
}};
}

std::string toString(SourceKind k) {
    return coding::enumToString(kSourceKindNames, k);
}

std::optional<SourceKind> sourceKindFromString(std::string_view raw) {
    return coding::enumFromString(kSourceKindNames, raw);
}

bool Source::operator==(const Source& other) const {
    // The plain text comparison comes first and spares the Unicode one when the bytes match.
    // Otherwise an accented letter stored as one code point equals the same letter with a
    // combining accent. lastScanAt counts too, so two copies differ once only one has a new scan
    // date.
    return id == other.id &&
           (displayName == other.displayName ||
            KestruneSupport::canonicallyEqual(displayName, other.displayName)) &&
           bookmarkData == other.bookmarkData && addedAt == other.addedAt && lastScanAt == other.lastScanAt &&
           kind == other.kind;
}

template <class J> void to_json(J& j, SourceKind k) {
    j = toString(k);
}

template <class J> void from_json(const J& j, SourceKind& k) {
    coding::enumFromJSON(j, k, kSourceKindNames, "SourceKind");
}

template <class J> void to_json(J& j, const Source& s) {
    j = J::object();
    j["id"] = s.id.uuidString();
    j["displayName"] = s.displayName;
    j["bookmarkData"] = KestruneSupport::base64Encode(s.bookmarkData);
    j["addedAt"] = s.addedAt.timeIntervalSince1970;
    // Without a scan date the key is left out, and the reader takes a missing or null key as
    // nullopt.
    if (s.lastScanAt)
        j["lastScanAt"] = s.lastScanAt->timeIntervalSince1970;
    j["kind"] = toString(s.kind);
}

template <class J> void from_json(const J& j, Source& s) {
    coding::requireObject(j, "Source");
    const auto idText = coding::required<std::string>(j, "id");
    const auto id = KestruneSupport::UUID::parse(idText);
    // required only proves that the value is a text, so the parse needs its own check; s is still
    // untouched if it fails.
    if (!id)
        throw DecodingError("Invalid identifier for \"id\".");
    s.id = *id;
    s.displayName = coding::required<std::string>(j, "displayName");
    auto bytes = KestruneSupport::base64Decode(coding::required<std::string>(j, "bookmarkData"));
    if (!bytes)
        throw DecodingError("Invalid Base64 for \"bookmarkData\".");
    s.bookmarkData = std::move(*bytes);
    s.addedAt = KestruneSupport::Date{coding::required<double>(j, "addedAt")};
    auto last = coding::optional<double>(j, "lastScanAt");
    s.lastScanAt = last ? std::optional<KestruneSupport::Date>(KestruneSupport::Date{*last}) : std::nullopt;
    // There is no fallback kind: a missing key or unknown name throws, by which point the other
    // fields of s have been replaced.
    s.kind = coding::required<SourceKind>(j, "kind");
}

KESTRUNE_INSTANTIATE_JSON(SourceKind)
KESTRUNE_INSTANTIATE_JSON(const Source&)

} // namespace KestruneCore
