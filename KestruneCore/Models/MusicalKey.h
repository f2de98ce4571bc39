#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KestruneCore/Models/AnalysisConfidence.h"
#include "KestruneCore/Models/ModelCoding.h"

namespace KestruneCore {

enum class MusicalMode { major, minor };

std::string toString(MusicalMode m);
std::optional<MusicalMode> musicalModeFromString(std::string_view raw);

// A pitch class (0 = C … 11 = B, sharps only) with a mode.
class MusicalKey {
public:
    MusicalKey() = default;
    // Any integer is accepted and brought into 0...11 (13 -> 1, -1 -> 11).
    MusicalKey(std::int64_t root, MusicalMode mode);

    std::int64_t root() const { return root_; }
    MusicalMode mode() const { return mode_; }

    // "F# minor", "A# major".
    std::string displayName() const;
    // "8B", "12A"; "?" for a root outside the table.
    std::string camelot() const;
    // The form tag key fields hold: at most three characters, the root with "b" or "#", then "m"
    // for minor ("Em", "F#", "Bbm"), spelt as DJ software commonly spells the twelve roots.
    std::string tagText() const;

    bool operator==(const MusicalKey&) const = default;

private:
    std::int64_t root_ = 0;
    MusicalMode mode_ = MusicalMode::major;
};

// A key written as a person might ("E major", "f# minor", "Bbmin", "Em") in the tag form (see
// MusicalKey::tagText), keeping the given accidental; none when the text names no key.
std::optional<std::string> musicalKeyTagText(std::string_view text);

// Output of key analysis.
struct KeyResult {
    MusicalKey key{};
    AnalysisConfidence confidence = AnalysisConfidence::low;
    double correlation = 0;
    std::optional<MusicalKey> secondBest{};
    double secondBestCorrelation = 0;
    double tuningCents = 0;

    bool operator==(const KeyResult&) const = default;
};

template <class J> void to_json(J& j, MusicalMode m);
template <class J> void from_json(const J& j, MusicalMode& m);
// "root" must be an integer in 0...11 when reading; any other root is a DecodingError.
template <class J> void to_json(J& j, const MusicalKey& k);
template <class J> void from_json(const J& j, MusicalKey& k);

} // namespace KestruneCore
