/*
 * Converts encoder details to and from JSON, along with the two enums they contain. The
 * rate-control method travels as its number and the AAC profile as its name. Numbers are checked
 * before they become enum values, both in direct conversion and in JSON decoding, and the struct's
 * own functions build on the enum conversions.
 */
#include "KestruneCore/Models/EncoderInfo.h"

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

namespace {
constexpr coding::EnumTable<AACProfile, 5> kAACProfileNames = {{
    {AACProfile::lc, "lc"},
    {AACProfile::he, "he"},
    {AACProfile::heV2, "heV2"},
    {AACProfile::ld, "ld"},
    {AACProfile::eld, "eld"},
}};
}

std::int64_t rawValue(VBRMethod m) {
    return static_cast<std::int64_t>(m);
}

// Lists the valid numbers one by one because the enum has a gap: 5 gives vbrMT and 8 gives
// cbr2Pass, while 6, 7, 10 or a negative number gives nullopt. A bare cast would accept 6 and
// produce a value that no switch here names.
std::optional<VBRMethod> vbrMethodFromRawValue(std::int64_t raw) {
    switch (raw) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 8:
    case 9:
        return static_cast<VBRMethod>(raw);
    default:
        return std::nullopt;
    }
}

std::string displayName(VBRMethod m) {
    switch (m) {
    case VBRMethod::unknown:
        return "Unknown";
    case VBRMethod::cbr:
        return "CBR";
    case VBRMethod::abr:
        return "ABR";
    case VBRMethod::vbrRH:
        return "VBR (rh)";
    case VBRMethod::vbrMTRH:
        return "VBR (mtrh)";
    case VBRMethod::vbrMT:
        return "VBR (mt)";
    case VBRMethod::cbr2Pass:
        return "CBR 2-pass";
    case VBRMethod::abr2Pass:
        return "ABR 2-pass";
    }
    return "Unknown";
}

// Average bit rate counts as variable, in one pass or two. The default covers both constant
// methods and `unknown`, so false does not prove a constant rate.
bool isVariable(VBRMethod m) {
    switch (m) {
    case VBRMethod::abr:
    case VBRMethod::vbrRH:
    case VBRMethod::vbrMTRH:
    case VBRMethod::vbrMT:
    case VBRMethod::abr2Pass:
        return true;
    default:
        return false;
    }
}

std::string toString(AACProfile p) {
    return coding::enumToString(kAACProfileNames, p);
}

std::optional<AACProfile> aacProfileFromString(std::string_view raw) {
    return coding::enumFromString(kAACProfileNames, raw);
}

std::string displayName(AACProfile p) {
    switch (p) {
    case AACProfile::lc:
        return "AAC-LC";
    case AACProfile::he:
        return "HE-AAC v1 (SBR)";
    case AACProfile::heV2:
        return "HE-AAC v2 (SBR+PS)";
    case AACProfile::ld:
        return "AAC-LD";
    case AACProfile::eld:
        return "AAC-ELD";
    }
    return {};
}

bool usesSBR(AACProfile p) {
    return p == AACProfile::he || p == AACProfile::heV2;
}

// The method needs its own comparison because it is not optional: `unknown` is its way of saying
// nothing was found. A value holding only vbrMethod cbr is therefore not empty.
bool EncoderInfo::isEmpty() const {
    return !encoderString && !lowpassHz && !abrTargetKbps && !aacProfile && vbrMethod == VBRMethod::unknown;
}

template <class J> void to_json(J& j, VBRMethod m) {
    j = rawValue(m);
}

template <class J> void from_json(const J& j, VBRMethod& m) {
    const auto raw = coding::decodeValue<std::int64_t>(j, "VBRMethod");
    const auto value = vbrMethodFromRawValue(raw);
    if (!value)
        throw DecodingError(fmt::format("Cannot initialize VBRMethod from invalid Int value {}", raw));
    // Assigned only after the check, so a rejected number leaves the caller's value as it was.
    m = *value;
}

template <class J> void to_json(J& j, AACProfile p) {
    j = toString(p);
}

template <class J> void from_json(const J& j, AACProfile& p) {
    coding::enumFromJSON(j, p, kAACProfileNames, "AACProfile");
}

template <class J> void to_json(J& j, const EncoderInfo& e) {
    // Starting from a fresh object drops whatever j held, so no key of an earlier value survives.
    j = J::object();
    coding::putOptional(j, "encoderString", e.encoderString);
    // Written even when `unknown`, as 0, because from_json asks for this key as required.
    j["vbrMethod"] = rawValue(e.vbrMethod);
    coding::putOptional(j, "lowpassHz", e.lowpassHz);
    coding::putOptional(j, "abrTargetKbps", e.abrTargetKbps);
    coding::putOptional(j, "presetName", e.presetName);
    // The profile is stored by name, so it is converted here; without a profile no key is written.
    if (e.aacProfile)
        j["aacProfile"] = toString(*e.aacProfile);
    coding::putOptional(j, "totalFrames", e.totalFrames);
    coding::putOptional(j, "totalBytes", e.totalBytes);
}

template <class J> void from_json(const J& j, EncoderInfo& e) {
    // Fields are assigned one after another from here on, so an error partway leaves the earlier
    // ones already replaced.
    coding::requireObject(j, "EncoderInfo");
    e.encoderString = coding::optional<std::string>(j, "encoderString");
    // The one required key; the others may be absent and then leave their field empty.
    e.vbrMethod = coding::required<VBRMethod>(j, "vbrMethod");
    e.lowpassHz = coding::optional<std::int64_t>(j, "lowpassHz");
    e.abrTargetKbps = coding::optional<std::int64_t>(j, "abrTargetKbps");
    e.presetName = coding::optional<std::string>(j, "presetName");
    e.aacProfile = coding::optional<AACProfile>(j, "aacProfile");
    e.totalFrames = coding::optional<std::int64_t>(j, "totalFrames");
    e.totalBytes = coding::optional<std::int64_t>(j, "totalBytes");
}

// The struct is named as a const reference to match its to_json parameter, while the enums are
// passed by value.
KESTRUNE_INSTANTIATE_JSON(VBRMethod)
KESTRUNE_INSTANTIATE_JSON(AACProfile)
KESTRUNE_INSTANTIATE_JSON(const EncoderInfo&)

} // namespace KestruneCore
