#pragma once

#include <filesystem>
#include <string>

#include "KestruneSupport/AppIdentity.h"

namespace KestruneSupport {

// $XDG_DATA_HOME/<app id>/ (default ~/.local/share/<app id>/), created with mode 0700.
// Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path applicationSupportDirectory();
// The same folder for another application id (stores opened on behalf of a given id).
std::filesystem::path applicationSupportDirectory(const std::string& appID);

// "Logs" inside the application support directory: the one folder of the debug log, the scan logs
// and the feedback attachment. Created with mode 0700; throws std::filesystem::filesystem_error
// when it cannot be created.
std::filesystem::path logsDirectory(const std::string& appID = kAppID);
// Where that folder is, without creating anything: for a log that must name its file even when the
// folder cannot be made.
std::filesystem::path logsDirectoryLocation(const std::string& appID = kAppID);

// $HOME, or the passwd entry when HOME is unset.
std::filesystem::path homeDirectory();

// The login name of the current user ("" when unknown).
std::string loginName();

} // namespace KestruneSupport
