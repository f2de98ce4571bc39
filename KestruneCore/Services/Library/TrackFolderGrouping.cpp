/*
 * Cuts path strings and builds folder groups that own copies of their tracks. group() passes the
 * positions 0 to n-1 to groupIndices, which uses both path functions to key and name each folder,
 * then copies the tracks those positions point to.
 */
#include "KestruneCore/Services/Library/TrackFolderGrouping.h"

#include <numeric>

namespace KestruneCore {

std::string TrackFolderGrouping::deletingLastPathComponent(std::string_view path) {
    // Stops at one character so that "/" survives: "/a/b//" becomes "/a/b", whose folder is "/a".
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/")
        return "/";
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return "";
    // For "/x.flac" the cut below would give "", the result for a path without a slash.
    if (slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

std::string TrackFolderGrouping::lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/")
        return "/";
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return std::string(path);
    return std::string(path.substr(slash + 1));
}

std::vector<TrackFolderGroup> TrackFolderGrouping::group(const std::vector<Track>& tracks) {
    std::vector<std::size_t> order(tracks.size());
    std::iota(order.begin(), order.end(), 0);
    // The explicit reference return avoids copying every track just to read its path and grade.
    auto indexGroups = groupIndices(order, [&](std::size_t i) -> const Track& { return tracks[i]; });
    std::vector<TrackFolderGroup> out;
    out.reserve(indexGroups.size());
    for (auto& g : indexGroups) {
        TrackFolderGroup group;
        // Copied before the next line moves the string away.
        group.id = g.folderPath;
        group.folderPath = std::move(g.folderPath);
        group.folderName = std::move(g.folderName);
        group.gradeBreakdown = std::move(g.gradeBreakdown);
        group.tracks.reserve(g.indices.size());
        for (std::size_t i : g.indices)
            group.tracks.push_back(tracks[i]);
        out.push_back(std::move(group));
    }
    return out;
}

} // namespace KestruneCore
