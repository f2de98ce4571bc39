#include "KestruneCore/Support/DebugLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "KestruneCore/Support/AppIdentity.h"
#include "KestruneCore/Support/DataFolder.h"
#include "KestruneCore/Support/FileOps.h"

namespace KestruneCore {

namespace {
// Enough suffixes for any number of launches within one second.
constexpr int kMaxNameAttempts = 1000;
} // namespace

DebugLog& DebugLog::shared() {
    // Never destroyed: objects torn down at exit may still log.
    static DebugLog* instance = new DebugLog(Options{logsDirectory(), {}, true});
    return *instance;
}

std::filesystem::path DebugLog::logsDirectory() {
    try {
        return ::KestruneCore::logsDirectory();
    } catch (...) {
    }
    try {
        return logsPath();
    } catch (...) {
        return {};
    }
}

std::filesystem::path DebugLog::logsPath() {
    return applicationSupportPath(kAppID) / "Logs";
}

std::string DebugLog::timestamp(Date date) {
    return formatLocal(date, "%Y-%m-%d-%H-%M-%S");
}

DebugLog::DebugLog(Options options)
    : clock_(options.clock ? std::move(options.clock) : Clock(&Date::now)),
      echo_(options.echoToStandardOutput) {
    const Date created = clock_();
    std::string stamp;
    try {
        stamp = timestamp(created);
    } catch (...) {
        stamp = fmt::format("{}", created.milliseconds());
    }
    const std::string stem = "debug-" + stamp;
    fileURL_ = options.directory / (stem + ".log");

    std::error_code ec;
    if (!options.directory.empty())
        std::filesystem::create_directories(options.directory, ec);

    // A second launch within the same second must not empty the first launch's file, so the
    // name is claimed exclusively and a suffix is added on a clash.
    for (int attempt = 1; attempt <= kMaxNameAttempts && !options.directory.empty(); ++attempt) {
        const auto candidate =
            options.directory / (attempt == 1 ? stem + ".log" : fmt::format("{}-{}.log", stem, attempt));
        const int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            fd_ = fd;
            fileURL_ = candidate;
            break;
        }
        if (errno != EEXIST)
            break;
    }

    std::string header = "==== Debug log opened ";
    try {
        header += formatISO8601Seconds(created);
    } catch (...) {
    }
    header += " ====\n";
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        try {
            writeAll(fd_, header.data(), header.size());
        } catch (...) {
        }
    }
}

DebugLog::~DebugLog() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string DebugLog::formatLine(Date time, std::string_view category, std::string_view message,
                                 const Fields& fields) {
    std::string line = "[";
    line += formatLocalTimeOfDayMillis(time);
    line += "] [";
    line += category;
    line += "] ";
    line += message;
    if (!fields.empty()) {
        line += " |";
        // std::map orders keys bytewise (unsigned), which for UTF-8 is code-point order.
        for (const auto& [key, value] : fields) {
            line += ' ';
            line += key;
            line += '=';
            line += value;
        }
    }
    return line;
}

void DebugLog::log(std::string_view category, std::string_view message, const Fields& fields) {
    try {
        std::lock_guard lock(mutex_);
        std::string line = formatLine(clock_(), category, message, fields);
        line += '\n';
        writeLocked(line);
    } catch (...) {
        // Diagnostics never fail towards the caller.
    }
}

void DebugLog::writeLocked(std::string_view line) {
    if (fd_ >= 0) {
        try {
            writeAll(fd_, line.data(), line.size());
            ::fsync(fd_);
        } catch (...) {
            // This line is lost; the next one is tried again.
        }
    }
    if (echo_) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

} // namespace KestruneCore
