#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KestruneSupport/LineLogFile.h"
#include "KestruneSupport/SystemLog.h"

namespace KestruneCore {

// One plain-text log file per scan, one line per event (time, level, message, sorted
// key=value fields). The system log (category "Scanner") gets only what concerns the whole scan:
// its warnings and errors and the closing summary; lines about one file (those with a "path"
// field) stay in the file, so a 50,000-track scan does not flood the journal. While no file is
// open every line goes to the system log, the only record left.
// Logging never fails towards the caller. Calls are serialised, so lines never interleave.
class ScanLogger {
public:
    enum class Level { info, warn, error };
    // Sorted by key in code-point order (bytewise UTF-8 order).
    using Fields = std::map<std::string, std::string>;

    explicit ScanLogger(std::string bundleID);
    using JournalSink = std::function<void(KestruneSupport::SystemLogLevel, const std::string& line)>;
    // Writes session files into `logsDirectory` instead of the user's data folder, and system-log
    // lines to `journal` when one is given.
    ScanLogger(std::string bundleID, std::filesystem::path logsDirectory, JournalSink journal = {});
    ~ScanLogger();
    ScanLogger(const ScanLogger&) = delete;
    ScanLogger& operator=(const ScanLogger&) = delete;

    // $XDG_DATA_HOME/<bundleID>/Logs (default ~/.local/share/...), created with mode 0700.
    // Throws std::filesystem::filesystem_error when it cannot be created.
    static std::filesystem::path logsDirectory(const std::string& bundleID);

    // Closes any open session and starts a new file "scan-<yyyy-MM-dd-HHmmss>.log" (with a
    // "-2", "-3" ... suffix when that name is taken: an earlier log is never replaced). Returns
    // its path, or nullopt when the folder is unavailable (lines then reach only the system log).
    std::optional<std::filesystem::path> startSession(const std::string& label);
    // Writes "Scan finished" with the field summary, then closes the session.
    void endSession(const std::string& summary);

    // A logger of its own for one scan, its session already started: scans that overlap each write
    // their own file, and one that ends never closes or writes into the file of a scan that started
    // after it. The new session's file becomes this logger's currentLogURL.
    std::shared_ptr<ScanLogger> startScanSession(const std::string& label);

    // The newest scan log in the logs folder, from this launch or an earlier one; nullopt when there
    // is none or the folder cannot be read.
    std::optional<std::filesystem::path> latestLogOnDisk() const;

    void info(const std::string& message, const Fields& fields = {});
    void warn(const std::string& message, const Fields& fields = {});
    void error(const std::string& message, const Fields& fields = {});
    void write(Level level, const std::string& message, const Fields& fields = {});

    // The file of the latest session that was started.
    std::optional<std::filesystem::path> currentLogURL() const;

    // "a=1 b=\"two words\"": values with a blank or "=" are quoted, inner quotes escaped; control
    // characters and bytes that are not UTF-8 show as displayText does. A path goes in as
    // storedPathText, so that it can be read back.
    static std::string formatFields(const Fields& fields);

private:
    ScanLogger(std::string bundleID, std::optional<std::filesystem::path> logsDirectory, JournalSink journal);
    void closeLocked();
    enum class Journal { always, scanWide };
    void writeLocked(Level level, const std::string& message, const Fields& fields,
                     Journal journal = Journal::scanWide);
    std::filesystem::path directory() const;

    const std::string bundleID_;
    const std::optional<std::filesystem::path> directoryOverride_;
    const JournalSink journal_;
    mutable std::mutex mutex_;
    KestruneSupport::LineLogFile file_;
    std::optional<std::filesystem::path> currentLogURL_;
};

// The five-character labels written into each line: "INFO ", "WARN ", "ERROR".
std::string toString(ScanLogger::Level level);
std::optional<ScanLogger::Level> scanLoggerLevelFromString(std::string_view raw);

} // namespace KestruneCore
