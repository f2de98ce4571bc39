/*
 * Formats scan events as text lines, writes them to the session's file and picks those that the
 * system log gets as well. startSession opens the file, the write calls append to it, and
 * endSession adds the summary and closes it. Calls that touch the session take mutex_ first; the
 * helpers ending in Locked expect it to be held, since it is not recursive. startScanSession
 * builds a second logger with the same settings but its own mutex and file, and takes over only
 * the path of that file.
 */
#include "KestruneCore/Services/Scan/ScanLogger.h"

#include "KestruneSupport/DataFolder.h"
#include "KestruneSupport/Date.h"
#include "KestruneSupport/PathText.h"
#include "KestruneSupport/SystemLog.h"

namespace KestruneCore {

namespace {

// Warnings are raised to error here, so the system log sees just two levels.
KestruneSupport::SystemLogLevel systemLevel(ScanLogger::Level level) {
    return level == ScanLogger::Level::info ? KestruneSupport::SystemLogLevel::info
                                            : KestruneSupport::SystemLogLevel::error;
}

} // namespace

std::string toString(ScanLogger::Level level) {
    switch (level) {
    case ScanLogger::Level::info:
        return "INFO ";
    case ScanLogger::Level::warn:
        return "WARN ";
    case ScanLogger::Level::error:
        return "ERROR";
    }
    // Reached only by a value outside the enum.
    return "ERROR";
}

std::optional<ScanLogger::Level> scanLoggerLevelFromString(std::string_view raw) {
    // Compares with the padded labels, so "INFO " is found but "INFO" is not.
    for (auto level : {ScanLogger::Level::info, ScanLogger::Level::warn, ScanLogger::Level::error})
        if (toString(level) == raw)
            return level;
    return std::nullopt;
}

ScanLogger::ScanLogger(std::string bundleID) : ScanLogger(std::move(bundleID), std::nullopt, {}) {}

// Wrapping the folder in an optional selects the private constructor; a plain path would match
// this one again.
ScanLogger::ScanLogger(std::string bundleID, std::filesystem::path logsDirectory, JournalSink journal)
    : ScanLogger(std::move(bundleID), std::optional(std::move(logsDirectory)), std::move(journal)) {}

// An empty sink is replaced by the system log, so journal_ can be called without a check.
ScanLogger::ScanLogger(std::string bundleID, std::optional<std::filesystem::path> logsDirectory,
                       JournalSink journal)
    : bundleID_(std::move(bundleID)), directoryOverride_(std::move(logsDirectory)),
      journal_(journal ? std::move(journal)
                       : [](KestruneSupport::SystemLogLevel level, const std::string& line) {
                             KestruneSupport::systemLog("Scanner", level, line);
                         }) {}

ScanLogger::~ScanLogger() {
    std::lock_guard lock(mutex_);
    closeLocked();
}

std::filesystem::path ScanLogger::logsDirectory(const std::string& bundleID) {
    return KestruneSupport::logsDirectory(bundleID);
}

// Throws when the folder cannot be created; both callers catch that.
std::filesystem::path ScanLogger::directory() const {
    if (directoryOverride_) {
        std::filesystem::create_directories(*directoryOverride_);
        return *directoryOverride_;
    }
    return logsDirectory(bundleID_);
}

std::optional<std::filesystem::path> ScanLogger::startSession(const std::string& label) {
    std::lock_guard lock(mutex_);
    // The old file is closed before the new one is tried, so after a failed start no line lands in
    // the earlier session's file.
    closeLocked();
    std::filesystem::path dir;
    try {
        dir = directory();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Two scans in one second get two files instead of one emptying the other. A folder that
    // refuses the file still gives the session its name; its lines then reach only the system log.
    file_ = KestruneSupport::LineLogFile(
        dir, "scan-" + KestruneSupport::formatLocal(KestruneSupport::Date::now(), "%Y-%m-%d-%H%M%S"), 0600);
    if (file_.path().empty())
        return std::nullopt;
    currentLogURL_ = file_.path();
    writeLocked(Level::info, "Scan started", {{"label", label}});
    return currentLogURL_;
}

void ScanLogger::endSession(const std::string& summary) {
    std::lock_guard lock(mutex_);
    // Sent as `always` because an info line would otherwise stay in the file. It has to be written
    // before the file is closed.
    writeLocked(Level::info, "Scan finished", {{"summary", summary}}, Journal::always);
    closeLocked();
}

std::shared_ptr<ScanLogger> ScanLogger::startScanSession(const std::string& label) {
    auto session = std::shared_ptr<ScanLogger>(new ScanLogger(bundleID_, directoryOverride_, journal_));
    // The new session locks its own mutex and has released it before this one is taken, so the two
    // are never held together. If no file could be opened, the session is still returned and
    // currentLogURL_ keeps its earlier value.
    if (auto url = session->startSession(label)) {
        std::lock_guard lock(mutex_);
        currentLogURL_ = std::move(url);
    }
    return session;
}

// Takes no lock, since it reads only members that are const.
std::optional<std::filesystem::path> ScanLogger::latestLogOnDisk() const {
    std::optional<std::filesystem::path> latest;
    std::filesystem::file_time_type latestTime;
    try {
        std::error_code ec;
        // With the error code, a folder that cannot be opened gives an empty loop; an error while
        // stepping on still throws and is caught below.
        for (const auto& entry : std::filesystem::directory_iterator(directory(), ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("scan-", 0) != 0 || entry.path().extension() != ".log" ||
                !entry.is_regular_file(ec))
                continue;
            const auto time = entry.last_write_time(ec);
            // A file whose time cannot be read, such as one just deleted, is passed over.
            // latestTime means something only once `latest` is set.
            if (!ec && (!latest || time > latestTime)) {
                latest = entry.path();
                latestTime = time;
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return latest;
}

void ScanLogger::info(const std::string& message, const Fields& fields) {
    write(Level::info, message, fields);
}
void ScanLogger::warn(const std::string& message, const Fields& fields) {
    write(Level::warn, message, fields);
}
void ScanLogger::error(const std::string& message, const Fields& fields) {
    write(Level::error, message, fields);
}

void ScanLogger::write(Level level, const std::string& message, const Fields& fields) {
    std::lock_guard lock(mutex_);
    writeLocked(level, message, fields);
}

std::optional<std::filesystem::path> ScanLogger::currentLogURL() const {
    std::lock_guard lock(mutex_);
    return currentLogURL_;
}

std::string ScanLogger::formatFields(const Fields& fields) {
    std::string out;
    for (const auto& [key, raw] : fields) {
        // One line per event; paths come as their stored text, which this leaves as it is.
        const std::string value = KestruneSupport::displayText(raw);
        if (!out.empty())
            out += ' ';
        out += key;
        out += '=';
        // Quotes are escaped only within a quoted value: say "hi" becomes "say \"hi\"", while a
        // value without blank or "=" goes out unchanged.
        if (value.find_first_of(" =") != std::string::npos) {
            out += '"';
            for (char c : value) {
                if (c == '"')
                    out += '\\';
                out += c;
            }
            out += '"';
        } else {
            out += value;
        }
    }
    return out;
}

void ScanLogger::closeLocked() {
    file_ = KestruneSupport::LineLogFile();
}

void ScanLogger::writeLocked(Level level, const std::string& message, const Fields& fields, Journal journal) {
    const std::string fieldText = formatFields(fields);
    const bool aboutOneFile = fields.count("path") != 0;
    // With a file open, a warning without a path goes to both logs, while a warning with one and
    // an ordinary info line go to the file alone. With none open, the system log gets each line.
    if (journal == Journal::always || !file_.isOpen() || (level != Level::info && !aboutOneFile))
        journal_(systemLevel(level), fieldText.empty() ? message : message + " " + fieldText);
    if (!file_.isOpen())
        return;
    // Time and level are put into the file's line only; the sink gets the level as an argument.
    std::string line = KestruneSupport::formatISO8601Milliseconds(KestruneSupport::Date::now()) + " " +
                       toString(level) + " " + message;
    if (!fieldText.empty())
        line += " " + fieldText;
    line += '\n';
    file_.append(line); // the scan never fails because of its log
}

} // namespace KestruneCore
