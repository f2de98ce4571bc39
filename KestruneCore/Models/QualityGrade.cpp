/*
 * Maps a grade to its stored name, display texts, letter and sort rank, and converts grades and
 * grading settings to and from JSON. toString, qualityGradeFromString and the JSON pair share one
 * name table, so text written by one is readable by the others. The remaining mappings are
 * separate switches, so a new grade needs a case in each as well as a row in the table.
 */
#include "KestruneCore/Models/QualityGrade.h"

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

namespace {
// JSON holds these names, so changing one makes records already written with it fail to decode.
constexpr coding::EnumTable<QualityGrade, 6> kGradeNames = {{
    {QualityGrade::excellent, "excellent"},
    {QualityGrade::good, "good"},
    {QualityGrade::acceptable, "acceptable"},
    {QualityGrade::poor, "poor"},
    {QualityGrade::unsupported, "unsupported"},
    {QualityGrade::failed, "failed"},
}};
}

std::string toString(QualityGrade g) {
    return coding::enumToString(kGradeNames, g);
}

std::optional<QualityGrade> qualityGradeFromString(std::string_view raw) {
    return coding::enumFromString(kGradeNames, raw);
}

std::string displayName(QualityGrade g) {
    switch (g) {
    case QualityGrade::excellent:
        return "Excellent";
    case QualityGrade::good:
        return "Good";
    case QualityGrade::acceptable:
        return "Acceptable";
    case QualityGrade::poor:
        return "Poor";
    case QualityGrade::unsupported:
        return "Unsupported";
    case QualityGrade::failed:
        return "Failed";
    }
    // Reached only by a value that is none of the enumerators, such as one made by a cast.
    return {};
}

// The star count is not evenly spaced: acceptable shows three and poor one, and no grade shows
// two.
std::string stars(QualityGrade g) {
    switch (g) {
    case QualityGrade::excellent:
        return "\u2605\u2605\u2605\u2605\u2605";
    case QualityGrade::good:
        return "\u2605\u2605\u2605\u2605\u2606";
    case QualityGrade::acceptable:
        return "\u2605\u2605\u2605\u2606\u2606";
    case QualityGrade::poor:
        return "\u2605\u2606\u2606\u2606\u2606";
    case QualityGrade::unsupported:
        return "\u2014";
    case QualityGrade::failed:
        return "\u2717";
    }
    return {};
}

// The ranks depart from declaration order, where poor comes before unsupported, so comparing the
// enumerators themselves would sort differently.
int sortRank(QualityGrade g) {
    switch (g) {
    case QualityGrade::excellent:
        return 5;
    case QualityGrade::good:
        return 4;
    case QualityGrade::acceptable:
        return 3;
    case QualityGrade::unsupported:
        return 2;
    case QualityGrade::poor:
        return 1;
    case QualityGrade::failed:
        return 0;
    }
    return 0;
}

const GradingSettings& GradingSettings::defaultSettings() {
    // The values follow the field order of GradingSettings and repeat its member defaults, so a
    // change to one belongs in both.
    static const GradingSettings instance{256, 44100, 16, false};
    return instance;
}

template <class J> void to_json(J& j, QualityGrade g) {
    j = toString(g);
}

template <class J> void from_json(const J& j, QualityGrade& g) {
    coding::enumFromJSON(j, g, kGradeNames, "QualityGrade");
}

template <class J> void to_json(J& j, const GradingSettings& s) {
    j = J::object();
    j["lossyFloorKbps"] = s.lossyFloorKbps;
    j["losslessMinSampleRate"] = s.losslessMinSampleRate;
    j["losslessMinBitDepth"] = s.losslessMinBitDepth;
    j["fingerprintEnabled"] = s.fingerprintEnabled;
}

template <class J> void from_json(const J& j, GradingSettings& s) {
    coding::requireObject(j, "GradingSettings");
    // Fields are replaced as they are read, so a later bad key throws with the earlier ones
    // already changed. Ranges are not checked: zero or a negative threshold is accepted.
    s.lossyFloorKbps = coding::required<std::int64_t>(j, "lossyFloorKbps");
    s.losslessMinSampleRate = coding::required<std::int64_t>(j, "losslessMinSampleRate");
    s.losslessMinBitDepth = coding::required<std::int64_t>(j, "losslessMinBitDepth");
    s.fingerprintEnabled = coding::required<bool>(j, "fingerprintEnabled");
}

// The argument is the writer's parameter type, by value for the enumeration and by const reference
// for the struct; the macro strips the qualifiers for the reader.
KESTRUNE_INSTANTIATE_JSON(QualityGrade)
KESTRUNE_INSTANTIATE_JSON(const GradingSettings&)

std::string letter(QualityGrade g) {
    // Letters follow declaration order, unlike sortRank: unsupported is "E" and poor "D", although
    // poor ranks lower.
    switch (g) {
    case QualityGrade::excellent:
        return "A";
    case QualityGrade::good:
        return "B";
    case QualityGrade::acceptable:
        return "C";
    case QualityGrade::poor:
        return "D";
    case QualityGrade::unsupported:
        return "E";
    case QualityGrade::failed:
        return "F";
    }
    return "F";
}

} // namespace KestruneCore
