#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraFormatHelper/HelperLog.h"

namespace VelmoraFormatHelper {

struct ProcessResult {
    // The tool's exit status; 128 + the signal when a signal ended it; -1 when it could not be
    // started or was stopped at its time limit.
    std::int32_t exitCode = -1;
    std::string standardOutput; // UTF-8, else empty; at most kProcessOutputMaxBytes
    std::string standardError;  // likewise; the reason when the tool did not start or was stopped
};

// Replies must fit a helper message; tools that say more are cut (at a character boundary).
inline constexpr std::size_t kProcessOutputMaxBytes = 8 * 1024;

// Runs a tool with an argument vector (never a shell) in the daemon's environment and working
// folder, feeds it `input` on standard input, and collects standard output and standard error
// from pipes of their own. A tool still running at `timeLimit` is killed. Both the command line
// and the outcome are logged.
ProcessResult runProcess(HelperLog& log, const std::string& executable, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeLimit, std::string_view input = {});

} // namespace VelmoraFormatHelper
