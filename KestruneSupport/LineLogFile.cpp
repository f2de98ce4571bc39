/*
 * Claims a fresh log file by trying numbered names, then appends to it through a raw descriptor
 * that one object owns. A descriptor of -1 means no file, and append and sync then return false
 * without touching the system.
 */
#include "KestruneSupport/LineLogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "KestruneSupport/FileOps.h"

namespace KestruneSupport {

namespace {
// Enough suffixes for any burst of launches or scans within one second.
constexpr int kMaxNameAttempts = 1000;
} // namespace

LineLogFile::LineLogFile(const std::filesystem::path& directory, std::string_view stem, unsigned mode) {
    // For the stem "scan" the names run "scan.log", "scan-2.log", "scan-3.log".
    for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
        auto candidate = directory / (attempt == 1 ? fmt::format("{}.log", stem)
                                                   : fmt::format("{}-{}.log", stem, attempt));
        const int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                   static_cast<mode_t>(mode));
        // Only a taken name is worth another attempt. Any other error, such as a missing folder,
        // ends the search and leaves fd_ at -1 with the refused path kept.
        if (fd >= 0 || errno != EEXIST) {
            fd_ = fd;
            path_ = std::move(candidate);
            return;
        }
    }
}

LineLogFile::~LineLogFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

LineLogFile::LineLogFile(LineLogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LineLogFile& LineLogFile::operator=(LineLogFile&& other) noexcept {
    // Without this test a move to itself would close the descriptor still in use.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

bool LineLogFile::append(std::string_view text) {
    if (fd_ < 0)
        return false;
    try {
        writeAll(fd_, text.data(), text.size(), path_);
        return true;
    } catch (const FileOpError&) {
        return false;
    }
}

bool LineLogFile::sync() {
    return fd_ >= 0 && ::fsync(fd_) == 0;
}

} // namespace KestruneSupport
