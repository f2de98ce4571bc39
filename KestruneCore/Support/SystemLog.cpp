/*
 * Hands one message to the systemd journal with its category, a syslog priority chosen from the
 * level, and the program's identifier.
 */
#include "KestruneCore/Support/SystemLog.h"

#include "KestruneCore/Support/AppIdentity.h"

#include <string>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace KestruneCore {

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
    // A string_view need not end in a zero byte, so message and category are copied into strings
    // whose c_str() does.
    std::string msg = "MESSAGE=" + std::string(message);
    std::string cat = "CATEGORY=" + std::string(category);
    // The journal takes the priority as decimal text: LOG_ERR is 3, so an error gives PRIORITY=3.
    std::string prio = "PRIORITY=" + std::to_string(priority);
    std::string ident = std::string("SYSLOG_IDENTIFIER=") + kAppID;
    // No journal (containers, CI) is not an error for the caller.
    (void)sd_journal_send(msg.c_str(), cat.c_str(), prio.c_str(), ident.c_str(), nullptr);
}

} // namespace KestruneCore
