#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneCore/Services/Tagging/TagWriteModel.h"

namespace KestruneCore {

// Whether a proposed value may go into a file, given what the file holds.
enum class TagFieldPolicy { protectIfPresent, overwriteAlways, fillEmptyOnly };

// Only presence counts, never content: no proposal writes nothing; overwriteAlways writes; the
// other two write only into a field the file does not hold.
bool shouldWrite(TagFieldPolicy policy, bool proposed, bool existing);
template <class T>
bool shouldWrite(TagFieldPolicy policy, const std::optional<T>& proposed, const std::optional<T>& existing) {
    return shouldWrite(policy, proposed.has_value(), existing.has_value());
}

std::string toString(TagFieldPolicy policy);

// One policy per request field.
struct TagFieldPolicySet {
    TagFieldPolicy title;
    TagFieldPolicy artist;
    TagFieldPolicy album;
    TagFieldPolicy year;
    TagFieldPolicy genre;
    TagFieldPolicy bpm;
    TagFieldPolicy camelotKey;
    TagFieldPolicy musicalKey;
    TagFieldPolicy lufsIntegrated;
    TagFieldPolicy truePeakDB;
    TagFieldPolicy qualityGrade;
    TagFieldPolicy transcodeSuspected;

    // Tag fields protected, analysed values overwritten.
    static const TagFieldPolicySet& djDefaults();

    TagFieldPolicy& operator[](TagField field);
    TagFieldPolicy operator[](TagField field) const;

    bool operator==(const TagFieldPolicySet&) const = default;
};

// The fields a write of `request` into a file holding `existing` touches under `policy`, in the
// order writers list them.
std::vector<TagField> fieldsToWrite(const TagWriteRequest& request, const ReadTags& existing,
                                    const TagFieldPolicySet& policy);

// Ready-made policy sets offered to the user.
enum class SafetyPreset { conservative, recommended, aggressive };

inline constexpr std::array<SafetyPreset, 3> kAllSafetyPresets = {
    SafetyPreset::conservative, SafetyPreset::recommended, SafetyPreset::aggressive};

std::string toString(SafetyPreset preset); // the raw value, "conservative" …
std::optional<SafetyPreset> safetyPresetFromString(std::string_view raw);
std::string displayName(SafetyPreset preset);
std::string description(SafetyPreset preset);
TagFieldPolicySet toPolicySet(SafetyPreset preset);

} // namespace KestruneCore
