/*
 * Declares the three-step confidence scale and its text and JSON conversions; the JSON templates
 * have no body here and need their instantiations from the source file.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KestruneCore/Models/ModelCoding.h"

namespace KestruneCore {

enum class AnalysisConfidence { high, medium, low };

std::string toString(AnalysisConfidence c);
std::optional<AnalysisConfidence> analysisConfidenceFromString(std::string_view raw);
std::string displayName(AnalysisConfidence c);

template <class J> void to_json(J& j, AnalysisConfidence c);
template <class J> void from_json(const J& j, AnalysisConfidence& c);

} // namespace KestruneCore
