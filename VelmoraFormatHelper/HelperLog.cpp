/*
 * Sends each message to the systemd journal, or to standard error when no journal socket was found
 * at construction or the send reports an error.
 */
#include "VelmoraFormatHelper/HelperLog.h"

#include <string>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

#include "KestruneCore/Models/USB/FormatHelperProtocol.h"

namespace VelmoraFormatHelper {

JournalHelperLog::JournalHelperLog() : journal_(::access("/run/systemd/journal/socket", F_OK) == 0) {}

void JournalHelperLog::write(std::string_view message) {
    // A string_view need not end in a null byte, which %s relies on, hence the copy.
    const std::string text(message);
    // The message is an argument, never the format: device names and tool output pass through it.
    const int rc = !journal_ ? -1
                             : sd_journal_send("MESSAGE=%s", text.c_str(), "CATEGORY=registration",
                                               "PRIORITY=%i", LOG_NOTICE, "SYSLOG_IDENTIFIER=%s",
                                               KestruneCore::kFormatHelperIdentifier, nullptr);
    if (rc < 0) {
        const std::string line = std::string(KestruneCore::kFormatHelperIdentifier) + ": " + text + "\n";
        // write may take only part of the line, so the loop resumes at the first unsent byte; an
        // error drops the rest.
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
    }
}

} // namespace VelmoraFormatHelper
