#include "KestruneSupport/SystemLog.h"

#include "KestruneSupport/AppIdentity.h"

#include <string>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace KestruneSupport {

void systemLog(std::string_view category, SystemLogLevel level, std::string_view message) {
    int priority = LOG_INFO;
    switch (level) {
    case SystemLogLevel::debug:
        priority = LOG_DEBUG;
        break;
    case SystemLogLevel::info:
        priority = LOG_INFO;
        break;
    case SystemLogLevel::notice:
        priority = LOG_NOTICE;
        break;
    case SystemLogLevel::warning:
        priority = LOG_WARNING;
        break;
    case SystemLogLevel::error:
        priority = LOG_ERR;
        break;
    }
    const std::string text(message);
    const std::string cat(category);
    // Texts are arguments, never the format: a file name with a '%' in it must not be read as one.
    // No journal (containers, CI) is not an error for the caller.
    (void)sd_journal_send("MESSAGE=%s", text.c_str(), "CATEGORY=%s", cat.c_str(), "PRIORITY=%i", priority,
                          "SYSLOG_IDENTIFIER=%s", kAppID, nullptr);
}

} // namespace KestruneSupport
