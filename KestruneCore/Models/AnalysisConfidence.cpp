/*
 * Maps the confidence levels to two sets of texts: lower-case names for storage and parsing, and
 * capitalised ones for display. The JSON functions write and read through the same name table as
 * the string functions, so the two forms cannot drift apart.
 */
#include "KestruneCore/Models/AnalysisConfidence.h"

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

namespace {
// These strings end up in JSON, so renaming one makes values written earlier unreadable.
constexpr coding::EnumTable<AnalysisConfidence, 3> kConfidenceNames = {{
    {AnalysisConfidence::high, "high"},
    {AnalysisConfidence::medium, "medium"},
    {AnalysisConfidence::low, "low"},
}};
}

std::string toString(AnalysisConfidence c) {
    return coding::enumToString(kConfidenceNames, c);
}

std::optional<AnalysisConfidence> analysisConfidenceFromString(std::string_view raw) {
    return coding::enumFromString(kConfidenceNames, raw);
}

std::string displayName(AnalysisConfidence c) {
    switch (c) {
    case AnalysisConfidence::high:
        return "High";
    case AnalysisConfidence::medium:
        return "Medium";
    case AnalysisConfidence::low:
        return "Low";
    }
    return {};
}

template <class J> void to_json(J& j, AnalysisConfidence c) {
    j = toString(c);
}

template <class J> void from_json(const J& j, AnalysisConfidence& c) {
    coding::enumFromJSON(j, c, kConfidenceNames, "AnalysisConfidence");
}

// The template bodies live here, so other source files can link only against what is instantiated
// here.
KESTRUNE_INSTANTIATE_JSON(AnalysisConfidence)

} // namespace KestruneCore
