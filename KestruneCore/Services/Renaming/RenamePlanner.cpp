#include "KestruneCore/Services/Renaming/RenamePlanner.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <fmt/format.h>

#include "KestruneCore/Support/FileOps.h"
#include "KestruneCore/Support/FileURL.h"
#include "KestruneCore/Support/Unicode.h"

namespace fs = std::filesystem;

namespace KestruneCore {

std::string toString(const RenamePlanStatus& status) {
    switch (status.kind) {
    case RenamePlanStatus::Kind::conflict:
        return fmt::format("conflict(existingURL: \"{}\")", fileURLString(status.existingURL));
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
    return "";
}

namespace RenameFiles {

std::string normalizedKey(const fs::path& path) {
    return lowercased(path.lexically_normal().string());
}

bool isCaseOnly(const fs::path& a, const fs::path& b) {
    return a.native() != b.native() && normalizedKey(a) == normalizedKey(b);
}

TargetState targetState(const fs::path& source, const fs::path& target) {
    struct stat t {
    }, s{};
    if (::lstat(target.c_str(), &t) != 0)
        return errno == ENOENT ? TargetState::free : TargetState::taken;
    if (::lstat(source.c_str(), &s) != 0)
        return TargetState::taken;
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
    return ec ? TargetState::taken : TargetState::sameFile;
}

void moveCaseAware(const fs::path& from, const fs::path& to, const std::string& temporaryPrefix) {
    try {
        moveNoReplace(from, to);
        return;
    } catch (const FileExistsError&) {
        if (!isCaseOnly(from, to) || targetState(from, to) != TargetState::sameFile)
            throw;
    }
    const fs::path temporary = from.parent_path() / (temporaryPrefix + UUID::random().uuidString() + ".tmp");
    moveNoReplace(from, temporary);
    try {
        moveNoReplace(temporary, to);
    } catch (const FileOpError& e) {
        try {
            moveNoReplace(temporary, from);
        } catch (const FileOpError& back) {
            throw FileOpError(fmt::format("{}; moving it back failed too ({}), the file is at \"{}\"",
                                          e.what(), back.what(), temporary.string()),
                              e.errorNumber(), e.path());
        }
        throw FileOpError(fmt::format("{}; the file was moved back to \"{}\"", e.what(), from.string()),
                          e.errorNumber(), e.path());
    }
}

} // namespace RenameFiles

namespace RenamePlanner {

std::string displayName(const Track& track, const ReadTags& tags) {
    const std::string title = tags.title ? trimmed(*tags.title) : "";
    const std::string artist = tags.artist ? trimmed(*tags.artist) : "";
    if (title.empty())
        return track.url().filename().string();
    return artist.empty() ? title : artist + " \u2014 " + title;
}

namespace {

struct Candidate {
    const Input* input;
    std::optional<fs::path> target;
};

bool somethingAt(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

RenamePlan statusFor(const Candidate& c, const std::unordered_map<std::string, std::vector<UUID>>& claims) {
    const Track& track = c.input->track;
    RenamePlan plan{track.id, track.id, displayName(track, c.input->tags), track.url(), track.url(), {}};
    using Kind = RenamePlanStatus::Kind;
    if (!c.target) {
        plan.status = RenamePlanStatus::of(Kind::sanitizedToEmpty);
        return plan;
    }
    const fs::path& target = *c.target;
    plan.newURL = target;
    if (!somethingAt(plan.oldURL)) {
        plan.status = RenamePlanStatus::of(Kind::missingFile);
    } else if (::faccessat(AT_FDCWD, plan.oldURL.parent_path().c_str(), W_OK, AT_EACCESS) != 0) {
        plan.status = RenamePlanStatus::of(Kind::readOnlyParent);
    } else if (plan.oldURL.native() == target.native()) {
        plan.status = RenamePlanStatus::of(Kind::noop);
    } else if (const auto& ids = claims.at(RenameFiles::normalizedKey(target));
               ids.size() > 1 && ids.front() != track.id) {
        plan.status = RenamePlanStatus::batchCollision(ids.front());
    } else if (RenameFiles::targetState(plan.oldURL, target) == RenameFiles::TargetState::taken) {
        plan.status = RenamePlanStatus::conflict(target);
    } else if (!RenameFiles::isCaseOnly(plan.oldURL, target) && somethingAt(target)) {
        plan.status = RenamePlanStatus::conflict(target); // another name for the same file (a hard link)
    } else {
        plan.status = RenamePlanStatus::of(Kind::willRename);
    }
    return plan;
}

} // namespace

std::vector<RenamePlan> plan(const std::vector<Input>& tracks, const FilenameTemplate& filenameTemplate) {
    std::vector<Candidate> candidates;
    candidates.reserve(tracks.size());
    std::unordered_map<std::string, std::vector<UUID>> claims;
    for (const Input& input : tracks) {
        const std::string name =
            FilenameSanitizer::sanitize(filenameTemplate.render(input.track, input.tags));
        if (name.empty()) {
            candidates.push_back({&input, std::nullopt});
            continue;
        }
        const fs::path old = input.track.url();
        const std::string extension =
            FilenameTemplate::filenameStem(old) == old.filename().string()
                ? std::string()
                : old.filename().string().substr(FilenameTemplate::filenameStem(old).size());
        fs::path target = old.parent_path() / (name + extension);
        claims[RenameFiles::normalizedKey(target)].push_back(input.track.id);
        candidates.push_back({&input, std::move(target)});
    }
    std::vector<RenamePlan> plans;
    plans.reserve(candidates.size());
    for (const Candidate& c : candidates)
        plans.push_back(statusFor(c, claims));
    return plans;
}

} // namespace RenamePlanner

} // namespace KestruneCore
