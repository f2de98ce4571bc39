#pragma once

#include <QString>

#include <filesystem>
#include <string>

#include "KestruneSupport/PathText.h"

// The core's texts are UTF-8; a window shows them as QStrings.
inline QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// A file's name or path, or a text that holds one, as the user reads it: bytes that are not UTF-8 as
// U+FFFD and line breaks as their visible symbol, so that a name never spills onto a line of its own.
inline QString shownPath(const std::filesystem::path& path) {
    return qs(KestruneSupport::displayPathText(path));
}
inline QString shownText(const std::string& text) {
    return qs(KestruneSupport::displayText(text));
}
