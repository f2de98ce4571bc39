/*
 * Answers questions about tracks for the library's list, sidebar filter and search, holding no
 * state of its own. The check for vanished files takes three calls in order: listedFiles copies
 * ids and paths out of the list, missingFiles looks at the disk with that copy alone, and
 * stillListedAt compares the result with the list as it stands afterwards. The copy lets the disk
 * be read while the list goes on changing.
 */
#include "App/Library/LibraryTypes.h"

#include <unordered_map>

#include <QObject>

#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/Unicode.h"

QString TrackFilter::label() const {
    switch (kind) {
    case Kind::all:
        return QObject::tr("All");
    case Kind::grade:
        return QString::fromStdString(KestruneCore::displayName(grade));
    case Kind::issues:
        return QObject::tr("Issues");
    case Kind::unsupported:
        return QObject::tr("Unsupported");
    }
    return {};
}

// The names are string literals, so the pointer stays valid and the caller frees nothing.
const char* TrackFilter::systemImage() const {
    using KestruneCore::QualityGrade;
    switch (kind) {
    case Kind::all:
        return "music.note.list";
    case Kind::issues:
        return "exclamationmark.circle";
    case Kind::unsupported:
        return "exclamationmark.triangle.fill";
    case Kind::grade:
        switch (grade) {
        case QualityGrade::excellent:
            return "star.fill";
        case QualityGrade::good:
            return "checkmark.circle";
        case QualityGrade::acceptable:
            return "circle.dashed";
        case QualityGrade::poor:
            return "exclamationmark.triangle";
        case QualityGrade::unsupported:
            return "questionmark.circle";
        case QualityGrade::failed:
            return "xmark.octagon";
        }
    }
    return "";
}

bool TrackFilter::matches(
    const KestruneCore::Track& t,
    const std::unordered_map<KestruneSupport::UUID, KestruneCore::Compatibility>& verdicts) const {
    switch (kind) {
    case Kind::all:
        return true;
    case Kind::grade:
        return t.grade && *t.grade == grade;
    case Kind::issues:
        return hasIssue(t);
    // A track without a verdict yet is left out. The verdict decides here, not the grade: a track
    // graded unsupported comes under issues.
    case Kind::unsupported: {
        auto it = verdicts.find(t.id);
        return it != verdicts.end() && !it->second.ok;
    }
    }
    return true;
}

// A failure reason counts whatever the grade; a track with neither reason nor grade has no issue.
bool hasIssue(const KestruneCore::Track& t) {
    using KestruneCore::QualityGrade;
    return t.failureReason.has_value() ||
           (t.grade && (*t.grade == QualityGrade::failed || *t.grade == QualityGrade::unsupported));
}

// Ungraded tracks are skipped, so the counts may add up to less than the list, and a grade no
// track has gets no entry.
std::map<KestruneCore::QualityGrade, int> gradeCounts(const std::vector<KestruneCore::Track>& tracks) {
    std::map<KestruneCore::QualityGrade, int> counts;
    for (const auto& t : tracks)
        if (t.grade)
            ++counts[*t.grade];
    return counts;
}

// The search text must be lower-cased the same way before it is looked for. Name "Intro", path
// "/m/A.flac" and artist "Nils" without an album give "intro", "/m/a.flac" and "nils", with two
// NULs between.
std::string trackSearchKey(const KestruneCore::Track& t) {
    using KestruneSupport::lowercased;
    std::string key = lowercased(t.displayName());
    key.push_back('\0');
    key += lowercased(t.fingerprint.absolutePath);
    for (const auto* more : {&t.tags.album, &t.tags.artist}) {
        if (*more) {
            key.push_back('\0');
            key += lowercased(**more);
        }
    }
    return key;
}

ListedFiles listedFiles(const std::vector<KestruneCore::Track>& tracks) {
    ListedFiles files;
    files.reserve(tracks.size());
    for (const auto& t : tracks)
        files.emplace_back(t.id, t.fingerprint.absolutePath);
    return files;
}

ListedFiles missingFiles(const ListedFiles& files) {
    // Answer i belongs to files[i]; the loop below relies on that order.
    const std::vector<bool> exists = KestruneSupport::filesExist(
        files.size(), [&](std::size_t i) -> const std::string& { return files[i].second; });
    ListedFiles missing;
    for (std::size_t i = 0; i < exists.size(); ++i)
        if (!exists[i])
            missing.push_back(files[i]);
    return missing;
}

std::set<KestruneSupport::UUID> stillListedAt(const std::vector<KestruneCore::Track>& tracks,
                                              const ListedFiles& missing) {
    std::set<KestruneSupport::UUID> gone;
    if (missing.empty())
        return gone;
    // Points into the paths of `missing`, which outlives the map, instead of copying them.
    std::unordered_map<KestruneSupport::UUID, const std::string*> lookedAt;
    for (const auto& [id, path] : missing)
        lookedAt.emplace(id, &path);
    // A file looked for at /m/a.mp3 but now listed at /m/b.mp3 fails the path comparison and stays
    // listed.
    for (const auto& t : tracks)
        if (auto it = lookedAt.find(t.id); it != lookedAt.end() && *it->second == t.fingerprint.absolutePath)
            gone.insert(t.id);
    return gone;
}

std::string sameFolderKey(std::string path) {
    // "/music//" becomes "/music"; the size test keeps the root "/" and leaves an empty path
    // alone.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}
