/*
 * Decides which proposed tag values reach a file. A preset becomes a policy set, the set is
 * indexed by field, and shouldWrite combines that policy with whether a value is proposed and
 * whether the file holds one. fieldsToWrite runs this decision over the fields in write order.
 */
#include "KestruneCore/Services/Tagging/TagFieldPolicy.h"

namespace KestruneCore {

namespace {

// Indexed by the numeric value of TagField, so the order here must match the enumerators. A
// swapped pair would compile and apply one field's policy to another.
constexpr std::array<TagFieldPolicy TagFieldPolicySet::*, 12> kMembers = {
    &TagFieldPolicySet::title,      &TagFieldPolicySet::artist,       &TagFieldPolicySet::album,
    &TagFieldPolicySet::year,       &TagFieldPolicySet::genre,        &TagFieldPolicySet::bpm,
    &TagFieldPolicySet::camelotKey, &TagFieldPolicySet::musicalKey,   &TagFieldPolicySet::lufsIntegrated,
    &TagFieldPolicySet::truePeakDB, &TagFieldPolicySet::qualityGrade, &TagFieldPolicySet::transcodeSuspected};

// Filled by position in the order the struct declares its members: the first five (title to genre)
// take `tags`, the last seven (bpm to transcodeSuspected) take `analysis`. A member added or moved
// in the struct has to be mirrored here.
TagFieldPolicySet uniform(TagFieldPolicy tags, TagFieldPolicy analysis) {
    return TagFieldPolicySet{tags,     tags,     tags,     tags,     tags,     analysis,
                             analysis, analysis, analysis, analysis, analysis, analysis};
}

} // namespace

bool shouldWrite(TagFieldPolicy policy, bool proposed, bool existing) {
    if (!proposed)
        return false;
    if (policy == TagFieldPolicy::overwriteAlways)
        return true;
    // protectIfPresent and fillEmptyOnly both end here, so they differ in name but not in effect.
    return !existing;
}

std::string toString(TagFieldPolicy policy) {
    switch (policy) {
    case TagFieldPolicy::protectIfPresent:
        return "protectIfPresent";
    case TagFieldPolicy::overwriteAlways:
        return "overwriteAlways";
    case TagFieldPolicy::fillEmptyOnly:
        return "fillEmptyOnly";
    }
    return "";
}

// Built once on first use and then shared, so the returned reference stays valid for callers that
// keep it.
const TagFieldPolicySet& TagFieldPolicySet::djDefaults() {
    static const TagFieldPolicySet set =
        uniform(TagFieldPolicy::protectIfPresent, TagFieldPolicy::overwriteAlways);
    return set;
}

TagFieldPolicy& TagFieldPolicySet::operator[](TagField field) {
    // No range check: a field value of 12 or more would read past the table.
    return this->*kMembers[static_cast<std::size_t>(field)];
}

TagFieldPolicy TagFieldPolicySet::operator[](TagField field) const {
    return this->*kMembers[static_cast<std::size_t>(field)];
}

std::vector<TagField> fieldsToWrite(const TagWriteRequest& request, const ReadTags& existing,
                                    const TagFieldPolicySet& policy) {
    std::vector<TagField> out;
    // The result inherits this order, whatever order the request was filled in.
    for (TagField f : kTagFieldsInWriteOrder)
        if (shouldWrite(policy[f], request.proposes(f), existing.holds(f)))
            out.push_back(f);
    return out;
}

std::string toString(SafetyPreset preset) {
    switch (preset) {
    case SafetyPreset::conservative:
        return "conservative";
    case SafetyPreset::recommended:
        return "recommended";
    case SafetyPreset::aggressive:
        return "aggressive";
    }
    return "";
}

// Compares with toString, so the two cannot drift apart. The match is exact: "recommended" is
// found, while "Recommended" gives none.
std::optional<SafetyPreset> safetyPresetFromString(std::string_view raw) {
    for (SafetyPreset p : kAllSafetyPresets)
        if (toString(p) == raw)
            return p;
    return std::nullopt;
}

std::string displayName(SafetyPreset preset) {
    switch (preset) {
    case SafetyPreset::conservative:
        return "Conservative";
    case SafetyPreset::recommended:
        return "Recommended";
    case SafetyPreset::aggressive:
        return "Aggressive";
    }
    return "";
}

std::string description(SafetyPreset preset) {
    switch (preset) {
    case SafetyPreset::conservative:
        return "Never overwrite existing values. Only fill empty fields.";
    case SafetyPreset::recommended:
        return "Protect title / artist / album. Overwrite BPM, key, loudness, grade.";
    case SafetyPreset::aggressive:
        return "Overwrite every field, including title / artist / album.";
    }
    return "";
}

TagFieldPolicySet toPolicySet(SafetyPreset preset) {
    switch (preset) {
    case SafetyPreset::conservative:
        // Given how shouldWrite treats these two policies, this preset leaves alone any field the
        // file already holds, analysis values included.
        return uniform(TagFieldPolicy::protectIfPresent, TagFieldPolicy::fillEmptyOnly);
    case SafetyPreset::recommended:
        return TagFieldPolicySet::djDefaults();
    case SafetyPreset::aggressive:
        return uniform(TagFieldPolicy::overwriteAlways, TagFieldPolicy::overwriteAlways);
    }
    // A value outside the enum gets the defaults, which still protect the tag fields.
    return TagFieldPolicySet::djDefaults();
}

} // namespace KestruneCore
