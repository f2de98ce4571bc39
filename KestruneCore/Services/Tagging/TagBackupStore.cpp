#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneCore/Support/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "KestruneCore/Support/DataFolder.h"
#include "KestruneCore/Support/FileOps.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

struct BackupEntry {
    fs::path path;
    std::optional<fs::file_time_type> modified;
};

std::vector<BackupEntry> bakEntries(const fs::path& root) {
    std::vector<BackupEntry> out;
    for (const auto& entry : fs::directory_iterator(root)) {
        const fs::path& p = entry.path();
        if (p.filename().string().starts_with(".") || p.extension() != ".bak")
            continue;
        std::error_code ec;
        auto t = entry.last_write_time(ec);
        out.push_back({p, ec ? std::nullopt : std::optional(t)});
    }
    return out;
}

std::uintmax_t sizeOrZero(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

} // namespace

fs::path TagBackupStore::defaultRoot(const std::string& bundleID) {
    fs::path root = applicationSupportDirectory(bundleID) / "TagBackups";
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    return root;
}

TagBackupStore::TagBackupStore(fs::path rootDir, DebugLog& log) : rootDir_(std::move(rootDir)), log_(log) {
    std::error_code ec;
    fs::create_directories(rootDir_, ec);
}

fs::path TagBackupStore::backupURL(const UUID& receiptID) const {
    return rootDir_ / (receiptID.uuidString() + ".bak");
}

fs::path TagBackupStore::snapshot(const fs::path& sourceURL, const UUID& receiptID,
                                  bool sourceWillBeReplaced) {
    const fs::path dest = backupURL(receiptID);
    if (fs::exists(fs::symlink_status(dest)))
        fs::remove(dest);
    DebugLog::Fields fields{
        {"source", sourceURL.string()}, {"dest", dest.string()}, {"receipt_id", receiptID.uuidString()}};
    // A file with other names could be written through one of them, and the backup with it.
    struct stat st {};
    if (sourceWillBeReplaced && ::stat(sourceURL.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink == 1 &&
        ::linkat(AT_FDCWD, sourceURL.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        fields["shared"] = "true";
        log_.log("tagging.backup", "snapshot", fields);
        return dest;
    }
    // Another filesystem, or one without hard links: a copy.
    try {
        copyNoReplace(sourceURL, dest);
    } catch (const std::exception& e) {
        fields["error"] = e.what();
        log_.log("tagging.backup", "snapshot_failed", fields);
        throw;
    }
    log_.log("tagging.backup", "snapshot", fields);
    return dest;
}

void TagBackupStore::restore(const fs::path& backup, const fs::path& destination) {
    try {
        const ReadOnlyFile source(backup, /*followSymlinks=*/false);
        replaceFile(destination, [&](int out) { copyFileRange(source.fd(), 0, source.size(), out, backup); });
    } catch (const std::exception& e) {
        log_.log("tagging.backup", "restore_failed",
                 {{"backup", backup.string()}, {"dest", destination.string()}, {"error", e.what()}});
        throw;
    }
    log_.log("tagging.backup", "restore", {{"backup", backup.string()}, {"dest", destination.string()}});
}

void TagBackupStore::cleanup(double retentionSeconds, std::int64_t maxTotalBytes) {
    const auto now = fs::file_time_type::clock::now();
    for (const auto& e : bakEntries(rootDir_)) {
        const auto modified = e.modified.value_or(now);
        if (std::chrono::duration<double>(now - modified).count() > retentionSeconds) {
            std::error_code ec;
            fs::remove(e.path, ec);
        }
    }
    auto entries = bakEntries(rootDir_);
    std::stable_sort(entries.begin(), entries.end(), [](const BackupEntry& a, const BackupEntry& b) {
        return a.modified.value_or(fs::file_time_type::min()) <
               b.modified.value_or(fs::file_time_type::min());
    });
    std::int64_t total = 0;
    for (const auto& e : entries)
        total += static_cast<std::int64_t>(sizeOrZero(e.path));
    for (const auto& e : entries) {
        if (total <= maxTotalBytes)
            break;
        const auto size = static_cast<std::int64_t>(sizeOrZero(e.path));
        std::error_code ec;
        fs::remove(e.path, ec);
        total -= size;
    }
}

} // namespace KestruneCore
