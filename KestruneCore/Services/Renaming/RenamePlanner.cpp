/*
 * Works out new file names for a batch of tracks, judges whether each rename can go ahead, and
 * holds the move routines that carry renames out. plan() makes two passes: the first builds every
 * target name and counts who claims it, the second gives each track its status from those claims
 * and from probes of the disk. The claims must be complete before the second pass, because a
 * collision depends on the whole batch. Planning changes nothing on disk; the moves do, and they
 * check the target again through targetState() when it turns out to exist.
 */
#include "KestruneCore/Services/Renaming/RenamePlanner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <fmt/format.h>

#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileMoves.h"
#include "KestruneSupport/FileURL.h"
#include "KestruneSupport/Unicode.h"

namespace fs = std::filesystem;

namespace KestruneCore {

std::string toString(const RenamePlanStatus& status) {
    switch (status.kind) {
    case RenamePlanStatus::Kind::conflict:
        return fmt::format("conflict(existingURL: \"{}\")",
                           KestruneSupport::fileURLString(status.existingURL));
    case RenamePlanStatus::Kind::batchCollision:
        return fmt::format("batchCollision(otherTrackID: {})", status.otherTrackID.uuidString());
    case RenamePlanStatus::Kind::willRename:
        return "willRename";
    case RenamePlanStatus::Kind::noop:
        return "noop";
    case RenamePlanStatus::Kind::missingFile:
        return "missingFile";
    case RenamePlanStatus::Kind::readOnlyParent:
        return "readOnlyParent";
    case RenamePlanStatus::Kind::sanitizedToEmpty:
        return "sanitizedToEmpty";
    }
    // Reached only by a value outside the enum, as each listed kind returns above.
    return "";
}

// Folds the modification time into one count of nanoseconds: 2 s and 5 ns become 2'000'000'005.
// Equality of two PlannedFile values therefore notices a changed time as well as another inode.
PlannedFile PlannedFile::of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

namespace RenameFiles {

std::string normalizedKey(const fs::path& path) {
    return normalizedKey(std::string_view(path.native()));
}

std::string normalizedKey(std::string_view raw) {
    // Library paths are normal already; only those with "." or ".." parts or "//" need parsing
    // (a whole batch is keyed on every keystroke, so the common case builds no path object).
    const bool plain = raw.find("/.") == std::string_view::npos && raw.find("//") == std::string_view::npos;
    // For example "/m/x/../Song.mp3" contains "/." and is reduced to "/m/Song.mp3" here, then
    // lower-cased to "/m/song.mp3" below. The test also catches hidden names such as "/.a", which
    // merely take the slower way to the same result.
    std::string text = plain ? std::string(raw) : fs::path(raw).lexically_normal().string();
    // Pure ASCII is folded by hand, 'S' (83) to 's' (115); one byte of 0x80 or more sends the
    // whole text to the Unicode routine.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        return text;
    }
    return KestruneSupport::lowercased(text);
}

// Compares text only and never touches the disk, so it cannot tell whether both names reach one
// file; targetState() answers that. Identical paths give false.
bool isCaseOnly(const fs::path& a, const fs::path& b) {
    return a.native() != b.native() && normalizedKey(a) == normalizedKey(b);
}

TargetState targetState(const fs::path& source, const fs::path& target) {
    struct stat t {
    }, s{};
    // lstat looks at the link itself, so a dangling symbolic link still occupies the name. Only
    // ENOENT proves a name free; any other error counts as taken.
    if (::lstat(target.c_str(), &t) != 0)
        return errno == ENOENT ? TargetState::free : TargetState::taken;
    if (::lstat(source.c_str(), &s) != 0)
        return TargetState::taken;
    // Two hard links to one file match here as well, so callers that mean a mere respelling must
    // also ask isCaseOnly().
    if (s.st_dev == t.st_dev && s.st_ino == t.st_ino)
        return TargetState::sameFile;
    if (!isCaseOnly(source, target))
        return TargetState::taken;
    // Another inode for the other spelling: a real second file when the folder lists that exact
    // name, else the filesystem's case folding reaching the source under a made-up inode.
    std::error_code ec;
    const std::string wanted = target.filename().string();
    for (auto it = fs::directory_iterator(target.parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        if (it->path().filename().string() == wanted)
            return TargetState::taken;
    // A folder that could not be listed to the end proves nothing, so the name counts as taken.
    return ec ? TargetState::taken : TargetState::sameFile;
}

// Tries the direct move first and takes the detour only for a respelling of the same file:
// "song.mp3" goes to the temporary name, then to "Song.mp3". Each step refuses to replace, so a
// file that appears at either name in the meantime is not overwritten.
void moveCaseAware(const fs::path& from, const fs::path& to, const std::string& temporaryPrefix) {
    try {
        KestruneSupport::moveNoReplace(from, to);
        return;
    } catch (const KestruneSupport::FileExistsError&) {
        if (!isCaseOnly(from, to) || targetState(from, to) != TargetState::sameFile)
            throw;
    }
    // A sibling keeps both steps inside one folder, and the random UUID keeps the name from
    // clashing with leftovers.
    const fs::path temporary =
        from.parent_path() / (temporaryPrefix + KestruneSupport::UUID::random().uuidString() + ".tmp");
    // Outside the try below on purpose: if this step fails there is no temporary file to bring
    // back.
    KestruneSupport::moveNoReplace(from, temporary);
    try {
        KestruneSupport::moveNoReplace(temporary, to);
    } catch (const KestruneSupport::FileOpError& e) {
        try {
            KestruneSupport::moveNoReplace(temporary, from);
        } catch (const KestruneSupport::FileOpError& back) {
            // The error keeps the number and path of the failed second step, while the text also
            // tells why the way back failed and where the file now lies.
            throw KestruneSupport::FileOpError(
                fmt::format("{}; moving it back failed too ({}), the file is at \"{}\"", e.what(),
                            back.what(), temporary.string()),
                e.errorNumber(), e.path());
        }
        throw KestruneSupport::FileOpError(
            fmt::format("{}; the file was moved back to \"{}\"", e.what(), from.string()), e.errorNumber(),
            e.path());
    }
}

// Follows the same steps as moveCaseAware(), but through the folder's descriptor, so the renames
// stay in that open folder even if its path comes to name another one. Failures arrive as error
// numbers, 0 meaning success, and are turned into exceptions here. The targetState() check still
// goes by path.
void moveCaseAwareIn(int folder, const fs::path& folderPath, const std::string& from, const std::string& to,
                     const std::string& temporaryPrefix) {
    const auto message = [&](const std::string& name, int err) {
        return fmt::format("Cannot move to \"{}\": {}", (folderPath / name).string(), std::strerror(err));
    };
    int err = KestruneSupport::renameNoReplaceAt(folder, from.c_str(), folder, to.c_str());
    if (err == 0)
        return;
    if (err != EEXIST)
        throw KestruneSupport::FileOpError(message(to, err), err, folderPath / to);
    // EEXIST alone does not settle it: the name found may be the file's own other spelling.
    if (!isCaseOnly(from, to) || targetState(folderPath / from, folderPath / to) != TargetState::sameFile)
        throw KestruneSupport::FileExistsError(message(to, err), err, folderPath / to);
    const std::string temporary = temporaryPrefix + KestruneSupport::UUID::random().uuidString() + ".tmp";
    if ((err = KestruneSupport::renameNoReplaceAt(folder, from.c_str(), folder, temporary.c_str())) != 0)
        throw KestruneSupport::FileOpError(message(temporary, err), err, folderPath / temporary);
    if ((err = KestruneSupport::renameNoReplaceAt(folder, temporary.c_str(), folder, to.c_str())) == 0)
        return;
    const std::string first = message(to, err);
    if (const int back = KestruneSupport::renameNoReplaceAt(folder, temporary.c_str(), folder, from.c_str());
        back != 0)
        throw KestruneSupport::FileOpError(
            fmt::format("{}; moving it back failed too ({}), the file is at \"{}\"", first,
                        std::strerror(back), (folderPath / temporary).string()),
            err, folderPath / to);
    throw KestruneSupport::FileOpError(
        fmt::format("{}; the file was moved back to \"{}\"", first, (folderPath / from).string()), err,
        folderPath / to);
}

} // namespace RenameFiles

namespace RenamePlanner {

std::string displayName(const Track& track, const ReadTags& tags) {
    const std::string title = tags.title ? KestruneSupport::trimmed(*tags.title) : "";
    const std::string artist = tags.artist ? KestruneSupport::trimmed(*tags.artist) : "";
    // A track without a title shows its file name even when the artist is known. If the path has
    // no slash, rfind gives npos and adding 1 wraps to 0, which takes the whole text.
    if (title.empty()) {
        const std::string& path = track.fingerprint.absolutePath;
        return path.substr(path.rfind('/') + 1);
    }
    return artist.empty() ? title : artist + " \u2014 " + title;
}

namespace {

// Carries one input from the first pass to the second. It points into the caller's vector, which
// must stay unchanged until plan() returns; the key is empty when there is no target.
struct Candidate {
    const Input* input;
    std::optional<std::string> target; // absent: the name sanitised to nothing
    std::string key;
};

// Who asked for a name first, and how many inputs of the batch ask for it.
struct Claim {
    KestruneSupport::UUID first;
    std::size_t count = 0;
};

// The folders of one planning run, each opened once: whether the process may write into it, and
// a handle so that probes look up only the last name instead of walking the whole path again.
class Folders {
public:
    struct Folder {
        int fd = -1;
        bool writable = false;
    };
    // Closes each handle that was opened. Pass Folders by reference: a copy would close the same
    // descriptors again.
    ~Folders() {
        for (auto& [path, folder] : known_)
            if (folder.fd >= 0)
                ::close(folder.fd);
    }
    // A failed open is remembered too, as fd -1, and is not retried. The returned reference stays
    // valid while further folders are added, since unordered_map does not move its elements.
    const Folder& of(const std::string& path) {
        auto [it, inserted] = known_.try_emplace(path);
        if (inserted) {
            // O_PATH needs no read permission on the folder and is enough for fstatat.
            it->second.fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            // AT_EACCESS asks with the effective ids, the ones a rename would be checked against.
            it->second.writable = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
        }
        return it->second;
    }

private:
    std::unordered_map<std::string, Folder> known_;
};

// `nameStart` is the offset of the last name in `path`, so path "/m/a.mp3" with 3 probes "a.mp3"
// in the open folder. Without a handle the full path is used. Links are not followed either way.
std::optional<struct stat> somethingAt(const Folders::Folder& folder, const std::string& path,
                                       std::size_t nameStart) {
    struct stat st {};
    const bool found = folder.fd < 0
                           ? ::lstat(path.c_str(), &st) == 0
                           : ::fstatat(folder.fd, path.c_str() + nameStart, &st, AT_SYMLINK_NOFOLLOW) == 0;
    return found ? std::optional<struct stat>(st) : std::nullopt;
}

// The order of the tests decides which status wins when several apply: a missing file comes before
// a read-only folder, and both before any question about the target.
RenamePlan statusFor(Candidate& c, const std::unordered_map<std::string, Claim>& claims, Folders& folders) {
    using Kind = RenamePlanStatus::Kind;
    const Track& track = c.input->track;
    const std::string& old = track.fingerprint.absolutePath;
    RenamePlan plan{track.id, track.id, displayName(track, c.input->tags), track.url(), {}, {}};
    if (!c.target) {
        // With no usable name the plan points at the file's present path, and the disk is not
        // probed, so plannedFile stays empty.
        plan.newURL = plan.oldURL;
        plan.status = RenamePlanStatus::of(Kind::sanitizedToEmpty);
        return plan;
    }
    const std::string& target = *c.target;
    plan.newURL = fs::path(target);
    const std::size_t nameStart = old.rfind('/') + 1;
    // "/m/a.mp3" has nameStart 3 and folder "/m"; "/a.mp3" has nameStart 1, where the minimum of 1
    // keeps "/" instead of an empty path.
    const Folders::Folder& folder = folders.of(old.substr(0, std::max<std::size_t>(nameStart - 1, 1)));
    const auto file = somethingAt(folder, old, nameStart);
    if (file)
        plan.plannedFile = PlannedFile::of(*file);
    if (!file) {
        plan.status = RenamePlanStatus::of(Kind::missingFile);
    } else if (!folder.writable) {
        plan.status = RenamePlanStatus::of(Kind::readOnlyParent);
    } else if (old == target) {
        // Tested before collisions: a file that already bears its target name stays a noop even if
        // an earlier track claims that name.
        plan.status = RenamePlanStatus::of(Kind::noop);
    } else if (const Claim& claim = claims.at(c.key); claim.count > 1 && claim.first != track.id) {
        // Only later claimants get here; the first one goes on to the disk probes. Comparing ids
        // keeps a track listed twice from colliding with itself.
        plan.status = RenamePlanStatus::batchCollision(claim.first);
    } else if (!somethingAt(folder, target, nameStart)) {
        // The target shares the old path's folder and prefix, so the same handle and offset fit
        // it.
        plan.status = RenamePlanStatus::of(Kind::willRename);
    } else {
        // The file's own other spelling is its own; any other item at the name is a conflict,
        // a second hard link to the same file included.
        const bool ownSpelling =
            RenameFiles::isCaseOnly(plan.oldURL, plan.newURL) &&
            RenameFiles::targetState(plan.oldURL, plan.newURL) == RenameFiles::TargetState::sameFile;
        plan.status =
            ownSpelling ? RenamePlanStatus::of(Kind::willRename) : RenamePlanStatus::conflict(plan.newURL);
    }
    return plan;
}

} // namespace

std::vector<RenamePlan> plan(const std::vector<Input>& tracks, const FilenameTemplate& filenameTemplate) {
    std::vector<Candidate> candidates;
    candidates.reserve(tracks.size());
    std::unordered_map<std::string, Claim> claims;
    claims.reserve(tracks.size());
    for (const Input& input : tracks) {
        const std::string name =
            FilenameSanitizer::sanitize(filenameTemplate.render(input.track, input.tags));
        if (name.empty()) {
            // Still recorded, to keep one plan per input, but it claims no name.
            candidates.push_back({&input, std::nullopt, {}});
            continue;
        }
        // In the file's own folder, with its extension as it is (letter case kept).
        const std::string& old = input.track.fingerprint.absolutePath;
        const std::size_t slash = old.rfind('/');
        const std::size_t dot = old.rfind('.');
        // The dot must lie beyond the first character of the name: "/m/a.mp3" has slash 2 and dot
        // 4, giving ".mp3", while "/m/.a" has dot 3 and no extension. A dot in a folder name fails
        // the same test.
        const std::string extension =
            dot != std::string::npos && dot > slash + 1 ? old.substr(dot) : std::string();
        std::string target = old.substr(0, slash + 1) + name + extension;
        std::string key = RenameFiles::normalizedKey(std::string_view(target));
        Claim& claim = claims[key];
        // If tracks 1 and 2 aim at "/m/Song.mp3" and "/m/song.mp3", both use the key
        // "/m/song.mp3": the count ends at 2 and `first` stays track 1.
        if (claim.count++ == 0)
            claim.first = input.track.id;
        candidates.push_back({&input, std::move(target), std::move(key)});
    }
    std::vector<RenamePlan> plans;
    plans.reserve(candidates.size());
    Folders folders;
    for (Candidate& c : candidates)
        plans.push_back(statusFor(c, claims, folders));
    return plans;
}

} // namespace RenamePlanner

} // namespace KestruneCore
