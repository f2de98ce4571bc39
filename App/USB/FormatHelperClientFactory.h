#pragma once

#include <memory>

#include "KestruneCore/Services/USB/Client/FormatHelperClient.h"

// The window's one client of the installed format helper: systemd on the system bus for its
// registration, the program's settings for the helper's last-seen hash, the debug log.
std::shared_ptr<KestruneCore::FormatHelperClient> makeFormatHelperClient();
