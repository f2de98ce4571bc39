/*
 * Walks a mounted drive for audio files and gathers compatibility findings about them. scan first
 * builds the file list on the calling thread, then judges the number of files per folder, and then
 * lints slices of the list in parallel tasks whose findings are joined in slice order. The tasks
 * share the list and the path linter but only read them, and each fills its own vector, so no lock
 * is needed. Stopping is by polling: the loops end early, and scan drops the partial findings by
 * throwing Cancelled.
 */
#include "KestruneCore/Services/USB/Jobs/CompatibilityLinter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <map>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "KestruneCore/Services/USB/FileIO.h"
#include "KestruneCore/Services/USB/Jobs/FilenameLinter.h"
#include "KestruneCore/Services/USB/Jobs/ID3Linter.h"
#include "KestruneCore/Services/USB/Jobs/PathLinter.h"
#include "KestruneCore/Services/USB/Jobs/WAVChunkLinter.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

constexpr std::size_t kWAVHeaderBytes = 8192;
constexpr std::size_t kID3HeaderBytes = 10;

// Changes only A to Z, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters stay as they are.
std::string lowerASCII(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The extension comes without its dot and is empty when there is none: "Track.WAV" gives "wav",
// while ".mp3" gives "" because a dot at the very start does not begin an extension.
std::string audioExtensionOf(const fs::path& path) {
    return lowerASCII(FilenameLinter::splitExtension(path.filename().string()).extension.value_or(""));
}

// A file opened for reading without following a link and without waiting on a FIFO or a
// device; only a regular file counts.
class RegularFile {
public:
    explicit RegularFile(const fs::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
        struct stat st {};
        // The type is taken from the open descriptor and not from the path, so the file that was
        // checked is the file that is read, even if the name is replaced meanwhile.
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
        // st is filled in only if the descriptor survived the check above.
        size_ = fd_ >= 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    }
    ~RegularFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The object owns its descriptor. A copy would close the same number twice, and the second
    // close could hit a file that another task has opened since.
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // 0 for anything that is not a regular file or cannot be opened.
    std::int64_t size() const { return size_; }

    // Up to `count` bytes from the start; nullopt when unreadable or empty.
    std::optional<std::vector<std::uint8_t>> readFirstBytes(std::size_t count) const {
        if (fd_ < 0)
            return std::nullopt;
        auto bytes = fileio::readStart(fd_, count);
        if (!bytes || bytes->empty())
            return std::nullopt;
        return bytes;
    }

private:
    int fd_;
    std::int64_t size_ = 0;
};

// The size the file system reports for the item itself (a link is not followed); 0 for
// anything that is not a regular file or cannot be read.
std::int64_t fileSize(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<std::int64_t>(st.st_size);
}

// FAT keeps a hidden flag apart from dot names; Linux shows it only through an ioctl.
bool hasFATHiddenAttribute(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::uint32_t attributes = 0;
    // A failed ioctl counts as not hidden, so the item stays in the lint; attributes is looked at
    // only after success.
    const bool hidden = ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) == 0 && (attributes & ATTR_HIDDEN);
    ::close(fd);
    return hidden;
}

std::vector<fs::path> enumerateAudioFiles(const fs::path& root, const std::stop_token& stop) {
    std::vector<fs::path> files;
    struct statfs st {};
    // Asked once for the root, so the extra open and ioctl for each entry are spent only on a FAT
    // volume.
    const bool isFAT = ::statfs(root.c_str(), &st) == 0 && st.f_type == MSDOS_SUPER_MAGIC;
    std::error_code ec;
    // Without follow_directory_symlink the walk does not enter linked folders, so a link to a
    // parent folder cannot make it go round in circles.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return files;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec || stop.stop_requested())
            break;
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if ((!name.empty() && name.front() == '.') || (isFAT && hasFATHiddenAttribute(path))) {
            // Needed before moving on: without it the next increment would descend into the hidden
            // folder and list the files inside.
            it.disable_recursion_pending();
            continue;
        }
        // Chosen by name alone; the file type is checked later, when the item is opened or its
        // size is read.
        if (CompatibilityLinter::isAudioExtension(audioExtensionOf(path)))
            files.push_back(path);
    }
    return files;
}

void append(std::vector<CompatibilityIssue>& to, std::vector<CompatibilityIssue> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

} // namespace

bool CompatibilityLinter::isAudioExtension(std::string_view e) {
    // The match is exact, so callers pass lower case without the dot; "MP3" and ".mp3" are not
    // found.
    static constexpr std::array<std::string_view, 11> kExtensions = {
        "mp3", "wav", "aif", "aiff", "flac", "m4a", "aac", "ogg", "opus", "wma", "alac"};
    return std::find(kExtensions.begin(), kExtensions.end(), e) != kExtensions.end();
}

std::vector<std::pair<std::size_t, std::size_t>> CompatibilityLinter::chunkRanges(std::size_t count) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // The minimum of 1 keeps the step from being 0 below four files, which would loop forever. The
    // division rounds down, so there can be more than four ranges: 7 files have a step of 1 and
    // give seven ranges, the highest number possible. No files give no ranges.
    const std::size_t size = std::max<std::size_t>(1, count / 4);
    for (std::size_t begin = 0; begin < count; begin += size)
        ranges.emplace_back(begin, std::min(count, begin + size));
    return ranges;
}

std::optional<CompatibilityIssue> CompatibilityLinter::fat32SizeIssue(const fs::path& fileURL,
                                                                      std::int64_t size) const {
    // A file exactly at the limit is reported too: FAT32 stores the size in 32 bits, so the
    // largest file it holds is 4294967295 bytes, one less than the constant.
    if (size < kFAT32MaxFileSize)
        return std::nullopt;
    return CompatibilityIssue{KestruneSupport::UUID::random(),
                              fileURL,
                              IssueKinds::FAT32FileTooLarge{size},
                              Severity::dealBreaker,
                              SuggestedFix::of(SuggestedFix::Case::reformatToExFAT),
                              "FAT32 cannot store files \u2265 4 GiB. Reformat to exFAT or split this file."};
}

CompatibilityReport CompatibilityLinter::scan(const fs::path& driveMount, const std::string& driveID,
                                              const std::vector<std::string>& profiles,
                                              std::optional<Filesystem> filesystemForSizeCheck,
                                              std::stop_token stop) const {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<fs::path> files = enumerateAudioFiles(driveMount, stop);
    // A stopped walk returns a partial list, so this must come before anything is concluded from
    // the counts.
    if (stop.stop_requested())
        throw Cancelled();

    // The map is sorted by path, which puts the fan-out findings in folder order whatever order
    // the walk had. A file counts only for the folder that directly holds it.
    std::map<fs::path, std::int64_t> perFolder;
    for (const auto& file : files)
        ++perFolder[file.parent_path()];
    std::vector<CompatibilityIssue> issues;
    const PathLinter pathLinter;
    for (const auto& [folder, count] : perFolder)
        if (auto issue = pathLinter.fanoutIssue(folder, count))
            issues.push_back(std::move(*issue));

    const bool checkFAT32Size = filesystemForSizeCheck == Filesystem::fat32;
    // Runs on several threads at once and captures the locals of scan by reference, so these must
    // outlive every task, and anything shared that is added here must be safe to read in parallel.
    auto lintChunk = [&](std::size_t begin, std::size_t end) {
        std::vector<CompatibilityIssue> found;
        const FilenameLinter names;
        const WAVChunkLinter wavLinter;
        const ID3Linter id3;
        for (std::size_t i = begin; i < end && !stop.stop_requested(); ++i) {
            const fs::path& file = files[i];
            append(found, names.check(file));
            append(found, pathLinter.checkPath(file, driveMount));
            const std::string extension = audioExtensionOf(file);
            const bool wav = extension == "wav";
            const bool tagged = extension == "mp3" || extension == "aif" || extension == "aiff";
            // One open gives the size and the header; other files need only their size, and
            // only for the FAT32 rule.
            std::optional<RegularFile> opened;
            if (wav || tagged)
                opened.emplace(file);
            const std::int64_t size = opened ? opened->size() : checkFAT32Size ? fileSize(file) : 0;
            if (checkFAT32Size)
                if (auto issue = fat32SizeIssue(file, size))
                    found.push_back(std::move(*issue));
            if (wav) {
                if (auto header = opened->readFirstBytes(kWAVHeaderBytes))
                    append(found, wavLinter.check(*header, file));
            } else if (tagged && size >= 1) {
                if (auto header = opened->readFirstBytes(kID3HeaderBytes))
                    append(found, id3.check(*header, size, file));
            }
        }
        return found;
    };
    // Declared after everything the tasks refer to, so it is destroyed first. If a get below
    // throws, the destructors of the remaining std::async futures wait for their tasks while the
    // shared locals still exist.
    std::vector<std::future<std::vector<CompatibilityIssue>>> chunks;
    // launch::async starts each slice at once; a deferred task would not run until its get, one
    // after the other.
    for (const auto& [begin, end] : chunkRanges(files.size()))
        chunks.push_back(std::async(std::launch::async, lintChunk, begin, end));
    // Collected in the order of launch and not of completion, which keeps the findings in file
    // order. get also rethrows what a task threw.
    for (auto& chunk : chunks)
        append(issues, chunk.get());
    // A stopped task returns what it had found so far with no sign of the stop, so this check
    // keeps a partial result from passing as a full report.
    if (stop.stop_requested())
        throw Cancelled();

    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return CompatibilityReport{driveID, static_cast<std::int64_t>(files.size()), std::move(issues),
                               elapsed.count(), profiles};
}

} // namespace KestruneCore
