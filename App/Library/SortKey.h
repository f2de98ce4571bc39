#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A sort key in the localized standard order of names: letter case ignored, runs of digits
// compared by their value (2A before 11A). Keys compare bytewise, so a list of tracks is keyed
// once and then sorted without any collation work.
std::string localizedStandardSortKey(std::string_view utf8);

// A key of the same order for the plain texts most names are (printable ASCII, the Latin-1 letters
// with one accent, the two common dashes), made without the collator; nullopt for any other text. Two plain
// texts' keys compare as their localizedStandardSortKey do, and only with each other: the keys of the two
// kinds do not mix.
std::optional<std::string> plainTextSortKey(std::string_view utf8);

// The dense ranks of the texts in the localized standard order (equal texts share a rank): plain
// texts are keyed without the collator, the others with it, and the two runs merged by the collator.
std::vector<int> localizedStandardRanks(const std::vector<std::string>& texts);
