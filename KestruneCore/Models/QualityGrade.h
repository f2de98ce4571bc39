#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KestruneCore/Models/ModelCoding.h"

namespace KestruneCore {

enum class QualityGrade { excellent, good, acceptable, poor, unsupported, failed };

inline constexpr std::array<QualityGrade, 6> kAllQualityGrades = {
    QualityGrade::excellent, QualityGrade::good,        QualityGrade::acceptable,
    QualityGrade::poor,      QualityGrade::unsupported, QualityGrade::failed};

std::string toString(QualityGrade g);
std::optional<QualityGrade> qualityGradeFromString(std::string_view raw);
std::string displayName(QualityGrade g);
// "★★★★★" … "★☆☆☆☆", "—" for unsupported, "✗" for failed (UTF-8).
std::string stars(QualityGrade g);
// Higher is better; unsupported (2) ranks above poor (1), failed is 0.
int sortRank(QualityGrade g);
// "A" (excellent) to "F" (failed), as file-name templates, tags and telemetry write a grade.
std::string letter(QualityGrade g);

// The user's grading thresholds and the fingerprinting switch.
struct GradingSettings {
    std::int64_t lossyFloorKbps = 256;
    std::int64_t losslessMinSampleRate = 44100;
    std::int64_t losslessMinBitDepth = 16;
    bool fingerprintEnabled = false;

    // 256 kbps, 44100 Hz, 16 bits, fingerprinting off.
    static const GradingSettings& defaultSettings();

    bool operator==(const GradingSettings&) const = default;
};

template <class J> void to_json(J& j, QualityGrade g);
template <class J> void from_json(const J& j, QualityGrade& g);
// All four keys are required when reading; there are no per-field fallbacks.
template <class J> void to_json(J& j, const GradingSettings& s);
template <class J> void from_json(const J& j, GradingSettings& s);

} // namespace KestruneCore
