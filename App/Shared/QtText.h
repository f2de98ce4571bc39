#pragma once

#include <QString>

#include <string>

// The core's texts are UTF-8; a window shows them as QStrings.
inline QString qs(const std::string& s) {
    return QString::fromStdString(s);
}
