/*
 * Turns a write request into the texts that go into a file, and a file's custom fields into typed
 * analysis values. On the request side proposes() decides whether a field has a writable value,
 * text() asks it before it formats anything, and wholeBPM() is the one rule for tempos that both
 * share. On the reading side takeAnalysisValuesFromCustomFields() looks its keys up through
 * customValue(), and holds() reports the analysis fields as they stand, so the former has to run
 * first. Letter case is folded for ASCII letters alone.
 */
#include "KestruneCore/Services/Tagging/TagWriteModel.h"

#include <charconv>
#include <cmath>

#include "KestruneSupport/NumberFormat.h"

namespace KestruneCore {

namespace {

// The presence test comes first, so the value is only dereferenced when there is one.
bool isWritableNumber(const std::optional<double>& v) {
    return v && std::isfinite(*v);
}

// A finite number read without the process locale; nothing for any other text.
std::optional<double> parseNumber(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text has to be the number: "-9.50" gives -9.5, while "-9.5 LUFS" stops before the
    // end and "" or "+1" does not parse. from_chars also accepts "inf" and "nan", which is why the
    // finite check is still needed.
    if (ec != std::errc() || ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Requests and read tags name their twelve fields alike.
template <class Values> bool hasValue(const Values& v, TagField field) {
    // Tests presence alone, so a NaN counts as a value here; proposes() adds the number checks.
    // There is no default case, which lets compilers warn when a new field is not handled.
    switch (field) {
    case TagField::title:
        return v.title.has_value();
    case TagField::artist:
        return v.artist.has_value();
    case TagField::album:
        return v.album.has_value();
    case TagField::year:
        return v.year.has_value();
    case TagField::genre:
        return v.genre.has_value();
    case TagField::bpm:
        return v.bpm.has_value();
    case TagField::camelotKey:
        return v.camelotKey.has_value();
    case TagField::musicalKey:
        return v.musicalKey.has_value();
    case TagField::lufsIntegrated:
        return v.lufsIntegrated.has_value();
    case TagField::truePeakDB:
        return v.truePeakDB.has_value();
    case TagField::qualityGrade:
        return v.qualityGrade.has_value();
    case TagField::transcodeSuspected:
        return v.transcodeSuspected.has_value();
    }
    return false;
}

// Compares character ranges instead of calling std::toupper, which follows the locale and is
// undefined for negative char values. Bytes of multi-byte UTF-8 characters lie outside a to z and
// pass through.
char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

std::string_view tagFieldName(TagField field) {
    switch (field) {
    case TagField::title:
        return "title";
    case TagField::artist:
        return "artist";
    case TagField::album:
        return "album";
    case TagField::year:
        return "year";
    case TagField::genre:
        return "genre";
    case TagField::bpm:
        return "bpm";
    case TagField::camelotKey:
        return "camelotKey";
    case TagField::musicalKey:
        return "musicalKey";
    case TagField::lufsIntegrated:
        return "lufsIntegrated";
    case TagField::truePeakDB:
        return "truePeakDB";
    case TagField::qualityGrade:
        return "qualityGrade";
    case TagField::transcodeSuspected:
        return "transcodeSuspected";
    }
    return "";
}

std::string asciiUppercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = asciiUpper(c);
    return out;
}

std::string joinedFieldNames(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ",") + n;
    return out;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    // Case folding never changes the length, so different sizes settle the answer, and equal sizes
    // keep b[i] in range below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiUpper(a[i]) != asciiUpper(b[i]))
            return false;
    return true;
}

// Both key texts come from the same track key, so they are present or absent together. Numbers are
// taken over unchecked; proposes() later turns away those that are not finite.
TagWriteRequest TagWriteRequest::fromTrack(const Track& track) {
    TagWriteRequest r;
    r.bpm = track.bpm;
    if (track.key) {
        r.camelotKey = track.key->camelot();
        r.musicalKey = track.key->tagText();
    }
    r.lufsIntegrated = track.loudnessLUFS;
    r.truePeakDB = track.truePeakDBTP;
    if (track.grade)
        r.qualityGrade = gradeLetter(*track.grade);
    r.transcodeSuspected = track.transcodeSuspected;
    return r;
}

std::string TagWriteRequest::gradeLetter(QualityGrade grade) {
    return letter(grade);
}

// Asks for presence, not for writability: a transcodeSuspected of false counts, and so does a NaN
// tempo that proposes() would refuse.
bool TagWriteRequest::hasAnyField() const {
    if (title || artist || album || year || genre || bpm || camelotKey || musicalKey || lufsIntegrated ||
        truePeakDB || qualityGrade || transcodeSuspected)
        return true;
    return !customFields.empty();
}

std::optional<std::int64_t> TagWriteRequest::wholeBPM() const {
    // 2^63 and beyond have no 64-bit whole number; std::llround would be undefined there.
    if (!isWritableNumber(bpm) || std::fabs(*bpm) >= 9223372036854775808.0)
        return std::nullopt;
    // 127.5 becomes 128 and 127.4 becomes 127.
    return static_cast<std::int64_t>(std::llround(*bpm));
}

bool TagWriteRequest::proposes(TagField field) const {
    // Only the three floating-point fields can be present and still have no text. For the others
    // presence is enough, so an empty title is a proposal too.
    switch (field) {
    case TagField::bpm:
        return wholeBPM().has_value();
    case TagField::lufsIntegrated:
        return isWritableNumber(lufsIntegrated);
    case TagField::truePeakDB:
        return isWritableNumber(truePeakDB);
    default:
        return hasValue(*this, field);
    }
}

std::optional<std::string> TagWriteRequest::text(TagField field) const {
    // Every optional dereferenced below is known to hold a value because of this check, including
    // the result of wholeBPM().
    if (!proposes(field))
        return std::nullopt;
    switch (field) {
    case TagField::title:
        return title;
    case TagField::artist:
        return artist;
    case TagField::album:
        return album;
    case TagField::year:
        return fmt::format("{}", *year);
    case TagField::genre:
        return genre;
    case TagField::bpm:
        return fmt::format("{}", *wholeBPM());
    case TagField::camelotKey:
        return camelotKey;
    case TagField::musicalKey:
        return musicalKey;
    case TagField::lufsIntegrated:
        // Two fixed decimals: -9.5 is written as "-9.50", which parseNumber() reads back as -9.5.
        return KestruneSupport::formatFixed(*lufsIntegrated, 2);
    case TagField::truePeakDB:
        return KestruneSupport::formatFixed(*truePeakDB, 2);
    case TagField::qualityGrade:
        return qualityGrade;
    case TagField::transcodeSuspected:
        return std::string(*transcodeSuspected ? "true" : "false");
    }
    return std::nullopt;
}

std::optional<std::string> ReadTags::customValue(std::string_view key) const {
    // An exact match wins because the map can hold keys that differ only in letter case. Without
    // one, the first match in map order is taken, so "CAMELOT" comes before "camelot".
    auto exact = customFields.find(std::string(key));
    if (exact != customFields.end())
        return exact->second;
    for (const auto& [k, v] : customFields)
        if (equalsIgnoringASCIICase(k, key))
            return v;
    return std::nullopt;
}

void ReadTags::takeAnalysisValuesFromCustomFields() {
    // Clearing first means that values from an earlier call do not survive when their custom field
    // is gone or no longer readable.
    lufsIntegrated.reset();
    truePeakDB.reset();
    qualityGrade.reset();
    transcodeSuspected.reset();
    if (auto v = customValue(CustomTagKey::lufsIntegrated))
        lufsIntegrated = parseNumber(*v);
    if (auto v = customValue(CustomTagKey::truePeakDB))
        truePeakDB = parseNumber(*v);
    // The grade is taken over as it stands, whatever the text; only the numbers and the flag are
    // checked.
    if (auto v = customValue(CustomTagKey::grade))
        qualityGrade = *v;
    if (auto v = customValue(CustomTagKey::transcodeSuspected)) {
        // Any other text, such as "1" or "yes", matches neither branch and leaves the flag absent,
        // which is different from false.
        if (equalsIgnoringASCIICase(*v, "true"))
            transcodeSuspected = true;
        else if (equalsIgnoringASCIICase(*v, "false"))
            transcodeSuspected = false;
    }
}

bool ReadTags::holds(TagField field) const {
    return hasValue(*this, field);
}

} // namespace KestruneCore
