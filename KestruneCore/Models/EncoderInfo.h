#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KestruneCore/Models/ModelCoding.h"

namespace KestruneCore {

// Rate control as numbered by the LAME tag's VBR-method nibble (6 and 7 are unused).
enum class VBRMethod : std::int64_t {
    unknown = 0,
    cbr = 1,
    abr = 2,
    vbrRH = 3,
    vbrMTRH = 4,
    vbrMT = 5,
    cbr2Pass = 8,
    abr2Pass = 9,
};

std::int64_t rawValue(VBRMethod m);
std::optional<VBRMethod> vbrMethodFromRawValue(std::int64_t raw);
std::string displayName(VBRMethod m);
bool isVariable(VBRMethod m);

enum class AACProfile { lc, he, heV2, ld, eld };

std::string toString(AACProfile p);
std::optional<AACProfile> aacProfileFromString(std::string_view raw);
std::string displayName(AACProfile p);
// The high-efficiency profiles synthesise their upper band (SBR) instead of coding it.
bool usesSBR(AACProfile p);

// What a file's own headers say about how it was encoded.
struct EncoderInfo {
    std::optional<std::string> encoderString{};
    VBRMethod vbrMethod = VBRMethod::unknown;
    std::optional<std::int64_t> lowpassHz{};
    std::optional<std::int64_t> abrTargetKbps{};
    std::optional<std::string> presetName{};
    std::optional<AACProfile> aacProfile{};
    std::optional<std::int64_t> totalFrames{};
    std::optional<std::int64_t> totalBytes{};

    // presetName, totalFrames and totalBytes alone do not make the value non-empty.
    bool isEmpty() const;

    bool operator==(const EncoderInfo&) const = default;
};

template <class J> void to_json(J& j, VBRMethod m);
template <class J> void from_json(const J& j, VBRMethod& m);
template <class J> void to_json(J& j, AACProfile p);
template <class J> void from_json(const J& j, AACProfile& p);
template <class J> void to_json(J& j, const EncoderInfo& e);
template <class J> void from_json(const J& j, EncoderInfo& e);

} // namespace KestruneCore
