#pragma once

#include <string_view>

namespace KestruneSupport {

enum class SystemLogLevel { debug, info, notice, warning, error };

// Mirrors a line to journald with SYSLOG_IDENTIFIER = the app id and a CATEGORY field.
// Never fails towards the caller.
void systemLog(std::string_view category, SystemLogLevel level, std::string_view message);

} // namespace KestruneSupport
