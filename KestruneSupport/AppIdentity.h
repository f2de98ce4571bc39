#pragma once

namespace KestruneSupport {

// Names the data folder, the log folder, the journald identifier and the desktop file.
inline constexpr const char* kAppID = "org.velmora.Velmora";
inline constexpr const char* kAppDisplayName = "Velmora";
inline constexpr const char* kAppVersion = "0.1.0";

} // namespace KestruneSupport
