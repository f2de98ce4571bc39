#include "KestruneCore/Services/Scan/ScanLogger.h"

#include "KestruneCore/Support/DataFolder.h"
#include "KestruneCore/Support/Date.h"
#include "KestruneCore/Support/SystemLog.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KestruneCore {

namespace {

// Enough for a burst of scans started within one second.
constexpr int kMaxNameSuffix = 1000;

void writeWhole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the scan never fails because of its log
        done += static_cast<std::size_t>(n);
    }
}

SystemLogLevel systemLevel(ScanLogger::Level level) {
    return level == ScanLogger::Level::info ? SystemLogLevel::info : SystemLogLevel::error;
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
    return "ERROR";
}

std::optional<ScanLogger::Level> scanLoggerLevelFromString(std::string_view raw) {
    for (auto level : {ScanLogger::Level::info, ScanLogger::Level::warn, ScanLogger::Level::error})
        if (toString(level) == raw)
            return level;
    return std::nullopt;
}

ScanLogger::ScanLogger(std::string bundleID) : bundleID_(std::move(bundleID)) {}

ScanLogger::ScanLogger(std::string bundleID, std::filesystem::path logsDirectory)
    : bundleID_(std::move(bundleID)), directoryOverride_(std::move(logsDirectory)) {}

ScanLogger::~ScanLogger() {
    std::lock_guard lock(mutex_);
    closeLocked();
}

std::filesystem::path ScanLogger::logsDirectory(const std::string& bundleID) {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        base = xdg;
    else
        base = homeDirectory() / ".local" / "share";
    const auto app = base / bundleID;
    const auto logs = app / "Logs";
    std::filesystem::create_directories(logs);
    std::filesystem::permissions(app, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::filesystem::permissions(logs, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    return logs;
}

std::filesystem::path ScanLogger::directory() const {
    if (directoryOverride_) {
        std::filesystem::create_directories(*directoryOverride_);
        return *directoryOverride_;
    }
    return logsDirectory(bundleID_);
}

std::optional<std::filesystem::path> ScanLogger::startSession(const std::string& label) {
    std::lock_guard lock(mutex_);
    closeLocked();
    std::filesystem::path dir;
    try {
        dir = directory();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::string stamp = formatLocal(Date::now(), "%Y-%m-%d-%H%M%S");
    std::optional<std::filesystem::path> url;
    for (int n = 1; n <= kMaxNameSuffix && !url; ++n) {
        auto candidate =
            dir / (n == 1 ? fmt::format("scan-{}.log", stamp) : fmt::format("scan-{}-{}.log", stamp, n));
        // O_EXCL: two scans in one second get two files instead of one overwriting the other.
        const int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            fd_ = fd;
            url = candidate;
        } else if (errno != EEXIST) {
            // The folder is there but refuses the file: lines go only to the system log.
            url = candidate;
        }
    }
    if (!url)
        return std::nullopt;
    currentLogURL_ = url;
    writeLocked(Level::info, "Scan started", {{"label", label}});
    return url;
}

void ScanLogger::endSession(const std::string& summary) {
    std::lock_guard lock(mutex_);
    writeLocked(Level::info, "Scan finished", {{"summary", summary}});
    closeLocked();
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
    for (const auto& [key, value] : fields) {
        if (!out.empty())
            out += ' ';
        out += key;
        out += '=';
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
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void ScanLogger::writeLocked(Level level, const std::string& message, const Fields& fields) {
    const std::string fieldText = formatFields(fields);
    systemLog("Scanner", systemLevel(level), message + " " + fieldText);
    if (fd_ < 0)
        return;
    std::string line = formatISO8601Milliseconds(Date::now()) + " " + toString(level) + " " + message;
    if (!fieldText.empty())
        line += " " + fieldText;
    line += '\n';
    writeWhole(fd_, line);
}

} // namespace KestruneCore
