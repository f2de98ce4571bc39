#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Services/Tagging/TagWriteModel.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Renaming/FilenameTemplate.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// The verdict on one planned rename.
struct RenamePlanStatus {
    enum class Kind {
        conflict,
        batchCollision,
        willRename,
        noop,
        missingFile,
        readOnlyParent,
        sanitizedToEmpty
    };

    Kind kind = Kind::willRename;
    std::filesystem::path existingURL{};  // conflict
    KestruneSupport::UUID otherTrackID{}; // batchCollision

    static RenamePlanStatus conflict(std::filesystem::path existingURL) {
        return {Kind::conflict, std::move(existingURL), {}};
    }
    static RenamePlanStatus batchCollision(KestruneSupport::UUID other) {
        return {Kind::batchCollision, {}, other};
    }
    static RenamePlanStatus of(Kind kind) { return {kind, {}, {}}; }

    bool operator==(const RenamePlanStatus&) const = default;
};

// "willRename", "conflict(existingURL: \"file:///…\")", "batchCollision(otherTrackID: …)".
std::string toString(const RenamePlanStatus& status);

// A file as it stood when its rename was planned (reviewed): the executor renames only that same
// file, never another one that took its name or its folder's place since.
struct PlannedFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;

    static PlannedFile of(const struct stat& st);
    bool operator==(const PlannedFile&) const = default;
};

// One planned rename: always in the file's own folder, keeping its extension.
struct RenamePlan {
    KestruneSupport::UUID id{}; // the track's id
    KestruneSupport::UUID trackID{};
    std::string displayName{};
    std::filesystem::path oldURL{};
    std::filesystem::path newURL{};
    RenamePlanStatus status{};
    // The file found at oldURL while planning; none when there was none.
    std::optional<PlannedFile> plannedFile{};

    bool willApply() const { return status.kind == RenamePlanStatus::Kind::willRename; }
    bool operator==(const RenamePlan&) const = default;
};

namespace RenamePlanner {

struct Input {
    Track track;
    ReadTags tags;
};

// One plan per input, in input order. Names that differ only in letter case claim the same name
// (players' sticks are case-insensitive): the first track keeps it, later ones collide with it.
// Paths are bytes: an NFC and an NFD spelling are two names. A name that differs from the file's
// own only in letter case is a rename of that file when both names are the same file, else the
// other file is a conflict. Never fails; takes at most three file-system probes per track.
std::vector<RenamePlan> plan(const std::vector<Input>& tracks, const FilenameTemplate& filenameTemplate);

// "Artist — Title", the title alone, or the file's name.
std::string displayName(const Track& track, const ReadTags& tags);

} // namespace RenamePlanner

// The file-system rules of renames shared by the planner, the executor and the undo.
namespace RenameFiles {

// The two paths differ as bytes but are the same name once lower-cased ("song.mp3" / "Song.mp3").
bool isCaseOnly(const std::filesystem::path& a, const std::filesystem::path& b);
// The path lower-cased after resolving "." and ".." (symbolic links are not resolved).
std::string normalizedKey(const std::filesystem::path& path);
std::string normalizedKey(std::string_view path);

enum class TargetState { free, sameFile, taken };
// What stands at `target` from the point of view of renaming `source` to it. sameFile: both names
// reach one file (same device and inode, or, where a FUSE filesystem reports another inode for
// the other spelling, no folder entry spelled byte for byte like `target`).
TargetState targetState(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves without replacing. A letter-case change that the filesystem refuses as "exists" goes
// through a hidden sibling named `temporaryPrefix` + UUID + ".tmp"; when its second step fails,
// the file is moved back to `from`. Throws FileOpError; its text says where the file is when
// that is neither `from` nor `to`.
void moveCaseAware(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::string& temporaryPrefix);
// The same within one open folder (`folderPath` names it in messages): `from` and `to` are names
// in it.
void moveCaseAwareIn(int folder, const std::filesystem::path& folderPath, const std::string& from,
                     const std::string& to, const std::string& temporaryPrefix);

} // namespace RenameFiles

} // namespace KestruneCore
