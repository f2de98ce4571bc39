#pragma once

#include <filesystem>
#include <string>

namespace KestruneCore {

// $XDG_DATA_HOME/<app id>/ (default ~/.local/share/<app id>/), created with mode 0700.
// Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path applicationSupportDirectory();
// The same folder for another application id (stores opened on behalf of a given id).
std::filesystem::path applicationSupportDirectory(const std::string& appID);

// Where the application support directory lies, without creating anything.
std::filesystem::path applicationSupportPath(const std::string& appID);

// "Logs" inside the application support directory, created on demand.
std::filesystem::path logsDirectory();

// $HOME, or the passwd entry when HOME is unset.
std::filesystem::path homeDirectory();

// The login name of the current user ("" when unknown).
std::string loginName();

} // namespace KestruneCore
