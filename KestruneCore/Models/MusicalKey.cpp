/*
 * Names a musical key in several notations, converts typed key names to the tag form, and stores
 * keys as JSON. The name tables are indexed by root, so their entries must stay in semitone order
 * from C. The constructor wraps any root into range, while the JSON reader rejects one outside it
 * before constructing. musicalKeyTagText works on text alone and builds no MusicalKey, so it
 * shares tagText's form but not its spelling table.
 */
#include "KestruneCore/Models/MusicalKey.h"

#include <array>

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

namespace {
constexpr coding::EnumTable<MusicalMode, 2> kModeNames = {{
    {MusicalMode::major, "major"},
    {MusicalMode::minor, "minor"},
}};

constexpr std::array<std::string_view, 12> kPitchNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                          "F#", "G",  "G#", "A",  "A#", "B"};
// Seven semitones up is one step round the wheel: C (0) is 8B, G (7) is 9B, D (2) is 10B.
constexpr std::array<std::string_view, 12> kCamelotMajor = {"8B", "3B", "10B", "5B",  "12B", "7B",
                                                            "2B", "9B", "4B",  "11B", "6B",  "1B"};
// A minor key shares its number with the major key three semitones higher: A minor (9) is 8A and C
// major (0) is 8B.
constexpr std::array<std::string_view, 12> kCamelotMinor = {"5A",  "12A", "7A", "2A", "9A", "4A",
                                                            "11A", "6A",  "1A", "8A", "3A", "10A"};

// Differs from kPitchNames at roots 1, 3, 8 and 10: root 10 displays as "A#" but is tagged "Bb".
constexpr std::array<std::string_view, 12> kTagRootNames = {"C",  "Db", "D",  "Eb", "E",  "F",
                                                            "F#", "G",  "Ab", "A",  "Bb", "B"};

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool validRoot(std::int64_t root) {
    return root >= 0 && root < 12;
}
} // namespace

std::string toString(MusicalMode m) {
    return coding::enumToString(kModeNames, m);
}

std::optional<MusicalMode> musicalModeFromString(std::string_view raw) {
    return coding::enumFromString(kModeNames, raw);
}

MusicalKey::MusicalKey(std::int64_t root, MusicalMode mode) : root_(root % 12), mode_(mode) {
    // The remainder keeps the sign of the dividend, so -1 stays -1 and needs 12 added to become
    // 11, while -12 gives 0 and needs nothing.
    if (root_ < 0)
        root_ += 12;
}

std::string MusicalKey::displayName() const {
    // The initialiser and the decoder both keep roots in range; "?" guards against neither.
    const std::string_view name = validRoot(root_) ? kPitchNames[static_cast<std::size_t>(root_)] : "?";
    return std::string(name) + " " + toString(mode_);
}

std::string MusicalKey::camelot() const {
    if (!validRoot(root_))
        return "?";
    const auto& table = mode_ == MusicalMode::major ? kCamelotMajor : kCamelotMinor;
    return std::string(table[static_cast<std::size_t>(root_)]);
}

std::string MusicalKey::tagText() const {
    if (!validRoot(root_))
        return "?";
    return std::string(kTagRootNames[static_cast<std::size_t>(root_)]) +
           (mode_ == MusicalMode::minor ? "m" : "");
}

std::optional<std::string> musicalKeyTagText(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    if (text.empty())
        return std::nullopt;
    const char root = asciiLower(text.front());
    if (root < 'a' || root > 'g')
        return std::nullopt;
    std::string out(1, static_cast<char>(root - 'a' + 'A'));
    text.remove_prefix(1);
    // The root letter is already removed, so a "b" here is a flat: "bbmin" gives B, then b, then
    // the mode "min", and returns "Bbm". Only a lower-case "b" counts as the accidental.
    if (text.starts_with("#") || text.starts_with("b")) {
        out += text.front();
        text.remove_prefix(1);
    } else if (text.starts_with("\u266F") || text.starts_with("\u266D")) {
        out += text.starts_with("\u266F") ? '#' : 'b';
        // Each of these two signs takes three bytes in UTF-8.
        text.remove_prefix(3);
    }
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    std::string mode;
    for (char c : text)
        mode += asciiLower(c);
    if (mode == "m" || mode == "min" || mode == "minor")
        return out + "m";
    if (mode.empty() || mode == "maj" || mode == "major")
        return out;
    // Leftover text rejects the whole input instead of being dropped: "Em7" leaves the mode "m7"
    // and gives none.
    return std::nullopt;
}

template <class J> void to_json(J& j, MusicalMode m) {
    j = toString(m);
}

template <class J> void from_json(const J& j, MusicalMode& m) {
    coding::enumFromJSON(j, m, kModeNames, "MusicalMode");
}

template <class J> void to_json(J& j, const MusicalKey& k) {
    j = J::object();
    j["root"] = k.root();
    j["mode"] = toString(k.mode());
}

template <class J> void from_json(const J& j, MusicalKey& k) {
    coding::requireObject(j, "MusicalKey");
    const auto root = coding::required<std::int64_t>(j, "root");
    const auto mode = coding::required<MusicalMode>(j, "mode");
    // Stored roots are taken as they are, so one outside the pitch classes is corrupt data.
    if (!validRoot(root))
        throw DecodingError(fmt::format("Key root {} is not a pitch class 0...11.", root));
    // The root is already in range, so the constructor's wrapping changes nothing here.
    k = MusicalKey(root, mode);
}

KESTRUNE_INSTANTIATE_JSON(MusicalMode)
KESTRUNE_INSTANTIATE_JSON(const MusicalKey&)

} // namespace KestruneCore
