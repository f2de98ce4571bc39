#pragma once

#include <string>
#include <string_view>

// A sort key in the localized standard order of names: letter case ignored, runs of digits
// compared by their value (2A before 11A). Keys compare bytewise, so a list of tracks is keyed
// once and then sorted without any collation work.
std::string localizedStandardSortKey(std::string_view utf8);
