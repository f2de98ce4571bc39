#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

namespace KestruneSupport {

// The new content of one file, written beside its final place. Unnamed while it is written where
// the filesystem allows, so that nothing remains when the process dies; otherwise under the
// hidden name (replacementPath). Locked from creation to placing, which is how a later writer
// tells a name left by a dead process from one in use. Dropped unplaced, it leaves nothing.
class NewFile {
public:
    // `nameLater`: where the file must bear its hidden name, it is created by create(), so that
    // the caller can first record what must precede a name in the folder.
    NewFile(const std::filesystem::path& finalPath, unsigned mode, bool nameLater = false);
    ~NewFile() { discard(); }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    int fd() const { return fd_; }
    bool needsName() const { return needsName_; }

    // Creates the file under its hidden name, where it needs one and has none yet.
    void create();

    // Flushes the content and puts it at its final place: over an existing file (`replace`), or
    // only where nothing exists yet.
    void place(bool replace, bool sync = true, const std::function<void()>& beforePlacing = {});

private:
    void lock();
    int link(const std::filesystem::path& to) const;
    void discard();

    std::filesystem::path final_;
    std::filesystem::path hidden_;
    unsigned mode_;
    int fd_ = -1;
    bool needsName_ = false;
    bool named_ = false;
};

// The hidden name under which a replacement of `target` is linked before it is renamed over it.
std::filesystem::path replacementPath(const std::filesystem::path& target);
// Removes the hidden working files that killed writers left in `folder` (those no live process
// holds); returns how many. Never throws: a folder that cannot be listed has none to remove.
int removeStaleWorkFiles(const std::filesystem::path& folder);
// The same for a job that writes many files: each folder is listed once, however many of its files
// the job writes, so that N writes into one folder read it once instead of N times. A leftover
// comes only from a writer that was killed, never from this process while it lives; one that another
// process leaves meanwhile goes with the folder's next job, undo or start-up. Safe across threads.
class WorkFileSweep {
public:
    // Removes the leftovers in `folder` unless this sweep already has; returns how many.
    int operator()(const std::filesystem::path& folder);

private:
    std::mutex mutex_;
    std::set<std::filesystem::path> swept_;
};

} // namespace KestruneSupport
