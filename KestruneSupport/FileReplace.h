#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace KestruneSupport {

// Replaces `target` with new content without ever writing into it. The content goes into a new
// file in the target's folder: unnamed (O_TMPFILE) while it is written, so a process killed
// meanwhile leaves nothing; where the filesystem has no unnamed files, a hidden sibling opened with
// O_CREAT|O_EXCL|O_NOFOLLOW. It is fsynced, takes the target's owner, group, permission bits and
// extended attributes, is linked under a hidden name and renamed over the target. A symlinked target
// is resolved first so the link itself survives; other hard links of the target keep the old
// content (a rename cannot keep them). The writer receives an open fd; when it throws, the target
// is untouched and no file is left. A target the caller may not write is refused with
// FilePermissionError before anything is created: the rename is no way around its mode.
//
// Only the step from link to rename can leave a name behind (a kill between two system calls):
// that hidden file is complete and locked while its writer lives; the next replace of the same
// target removes it once no process holds it.
//
// `beforePlacing`, when given, runs once the new content is synced, before it takes the target's
// name: what must reach storage before the new file may (a backup of the old one, synced
// meanwhile); when it throws, the target is untouched.
void replaceFile(const std::filesystem::path& target, const std::function<void(int fd)>& writer,
                 const std::function<void()>& beforePlacing = {});
void replaceFile(const std::filesystem::path& target, std::span<const std::uint8_t> data);
// The same replacement for a caller that writes the new file in steps of its own: made (and the
// target checked) as replaceFile makes it, written through fd(), and put in the target's place by
// place(), which does what replaceFile does once its writer returns. Dropped unplaced, it leaves
// the target untouched and no file behind.
class FileReplacement {
public:
    explicit FileReplacement(const std::filesystem::path& target);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Open for reading and writing; a named one is made by the first call.
    int fd() const;
    // Whether the new file will bear its hidden name beside the target while it is written, as on
    // filesystems without unnamed files: a kill from the first fd() on leaves that name behind.
    bool named() const;
    // A path that opens the new file for reading before it is placed, when it may have no name.
    std::filesystem::path contentPath() const;
    void place(const std::function<void()>& beforePlacing = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};
// Writes a new file or replaces an existing one the same way (for our own files, too).
void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                         unsigned mode = 0644);
void writeFileAtomically(const std::filesystem::path& target, std::string_view data, unsigned mode = 0644);

} // namespace KestruneSupport
