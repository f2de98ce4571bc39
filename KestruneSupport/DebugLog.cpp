#include "KestruneSupport/DebugLog.h"

#include <cstdio>

#include <fmt/format.h>

#include "KestruneSupport/DataFolder.h"
#include "KestruneSupport/PathText.h"

namespace KestruneSupport {

DebugLog& DebugLog::shared() {
    // Never destroyed: objects torn down at exit may still log.
    static DebugLog* instance = new DebugLog(Options{logsDirectory(), {}, true});
    return *instance;
}

std::filesystem::path DebugLog::logsDirectory() {
    try {
        return ::KestruneSupport::logsDirectory();
    } catch (...) {
    }
    // The log still names its file when the folder cannot be made.
    try {
        return logsDirectoryLocation();
    } catch (...) {
        return {};
    }
}

std::filesystem::path DebugLog::logsPath() {
    return logsDirectoryLocation();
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
    if (!options.directory.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(options.directory, ec);
        // A second launch within the same second must not empty the first launch's file.
        file_ = LineLogFile(options.directory, stem, 0644);
        if (!file_.path().empty())
            fileURL_ = file_.path();
    }

    std::string header = "==== Debug log opened ";
    try {
        header += formatISO8601Seconds(created);
    } catch (...) {
    }
    header += " ====\n";
    std::lock_guard lock(mutex_);
    file_.append(header); // a lost header is no reason to lose the launch's lines
    if (file_.isOpen())
        syncer_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            for (;;) {
                unsynced_.wait(lock, [this] { return dirty_ || closing_; });
                if (!dirty_)
                    return;
                dirty_ = false;
                // Lines logged during the sync are written meanwhile and synced on the next round.
                lock.unlock();
                file_.sync();
                lock.lock();
            }
        });
}

DebugLog::~DebugLog() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    unsynced_.notify_one();
    if (syncer_.joinable())
        syncer_.join();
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
            // A value is never the end of its line, and the file stays UTF-8 for those who read it
            // (the bug report's attachment is refused otherwise): an error quoting a path with a
            // line feed or Latin-1 bytes in its name shows them as the window would. Paths
            // themselves come as their stored text, which this leaves as it is.
            line += displayText(value);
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
    // A line the file refuses is lost; the next one is tried again.
    if (file_.append(line)) {
        dirty_ = true;
        unsynced_.notify_one();
    }
    if (echo_) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

} // namespace KestruneSupport
