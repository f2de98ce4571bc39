#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneCore/Models/QualityGrade.h"
#include "KestruneCore/Models/Track.h"

namespace KestruneCore {

// The tracks of one folder, as the track table's folder section shows them.
struct TrackFolderGroup {
    std::string id; // always equal to folderPath
    std::string folderPath;
    std::string folderName;
    std::vector<Track> tracks;
    std::map<QualityGrade, int> gradeBreakdown;

    std::size_t trackCount() const { return tracks.size(); }
    bool operator==(const TrackFolderGroup&) const = default;
};

// Splits tracks into folder groups in the order each folder is first met; every group keeps
// its tracks in input order. Folder paths are compared bytewise: on Linux two names that
// differ only in Unicode normal form are two real folders.
struct TrackFolderGrouping {
    static std::vector<TrackFolderGroup> group(const std::vector<Track>& tracks);

    // Index form for large lists: the groups hold positions into `tracks` instead of copies.
    struct IndexGroup {
        std::string folderPath;
        std::string folderName;
        std::vector<std::size_t> indices;
        std::map<QualityGrade, int> gradeBreakdown;
    };
    template <class GetTrack>
    static std::vector<IndexGroup> groupIndices(const std::vector<std::size_t>& order, GetTrack&& trackAt);

    // Path-string rules of the grouping: the folder of a file path and the last component.
    static std::string deletingLastPathComponent(std::string_view path);
    static std::string lastPathComponent(std::string_view path);
};

} // namespace KestruneCore

#include <unordered_map>

namespace KestruneCore {

template <class GetTrack>
std::vector<TrackFolderGrouping::IndexGroup>
TrackFolderGrouping::groupIndices(const std::vector<std::size_t>& order, GetTrack&& trackAt) {
    std::vector<IndexGroup> groups;
    std::unordered_map<std::string, std::size_t> byKey;
    for (std::size_t index : order) {
        const Track& track = trackAt(index);
        std::string key = deletingLastPathComponent(track.fingerprint.absolutePath);
        auto [it, inserted] = byKey.try_emplace(key, groups.size());
        if (inserted) {
            IndexGroup g;
            g.folderName = lastPathComponent(key);
            if (g.folderName.empty())
                g.folderName = key;
            g.folderPath = std::move(key);
            groups.push_back(std::move(g));
        }
        IndexGroup& g = groups[it->second];
        g.indices.push_back(index);
        if (track.grade)
            ++g.gradeBreakdown[*track.grade];
    }
    return groups;
}

} // namespace KestruneCore
