#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "KestruneSupport/Date.h"
#include "KestruneSupport/LineLogFile.h"

namespace KestruneSupport {

// The process-wide diagnostic log: one file per launch under logsDirectory(), named
// "debug-yyyy-MM-dd-HH-mm-ss.log", one line per event. Each line reaches the file before log()
// returns (readable at once, and kept when the process is killed); a thread of the log's own then
// forces it to storage, one sync for every line written meanwhile, so that no caller waits for the
// disk: a tag write logs three lines, and a sync each would cost more than the write itself.
// Logging never fails towards its caller: without a file, lines still go to stdout.
class DebugLog {
public:
    using Fields = std::map<std::string, std::string>;
    using Clock = std::function<Date()>;

    struct Options {
        std::filesystem::path directory;
        Clock clock; // defaults to Date::now
        bool echoToStandardOutput = true;
    };

    // Created on first use, under logsDirectory(); lives until the process ends.
    static DebugLog& shared();

    // <application support>/Logs; the feedback attachment looks in the same folder.
    static std::filesystem::path logsDirectory();
    // The same folder's place, without creating it (readers that must leave no trace).
    static std::filesystem::path logsPath();
    // "yyyy-MM-dd-HH-mm-ss" in local time.
    static std::string timestamp(Date date);

    // A log writing into `options.directory` (created when missing). Also for tests.
    explicit DebugLog(Options options);
    ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // The launch's file. Set once at construction, so any thread may read it.
    const std::filesystem::path& fileURL() const { return fileURL_; }

    // "[HH:mm:ss.SSS] [category] message | a=1 b=2": fields sorted by key (code points),
    // without quoting; a value's control characters and bytes that are not UTF-8 show as
    // displayText does. A path goes in as storedPathText, so that it can be read back.
    void log(std::string_view category, std::string_view message, const Fields& fields = {});

    // The line (without its line feed) that log() would write at `time`.
    static std::string formatLine(Date time, std::string_view category, std::string_view message,
                                  const Fields& fields);

private:
    void writeLocked(std::string_view line);

    std::filesystem::path fileURL_;
    Clock clock_;
    bool echo_;
    std::mutex mutex_;
    LineLogFile file_;
    // Lines written since the last sync; the syncing thread waits for them.
    std::condition_variable unsynced_;
    bool dirty_ = false;
    bool closing_ = false;
    std::thread syncer_;
};

} // namespace KestruneSupport
