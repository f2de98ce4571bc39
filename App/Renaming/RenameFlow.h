#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "KestruneCore/Services/Renaming/RenamePlanner.h"

// The phase of the library tab's rename sheet: the review of the tracks to rename (each with the
// tags read from its file, and the pair the template preview shows), or the progress of the plans
// the user applied. Two flows are equal when they are in the same phase.
struct RenameFlow {
    struct Review {
        std::vector<KestruneCore::RenamePlanner::Input> tracks;
        std::optional<KestruneCore::Track> previewTrack;
        std::optional<KestruneCore::ReadTags> previewTags;
    };
    struct Progress {
        std::vector<KestruneCore::RenamePlan> plans;
    };

    std::variant<Review, Progress> state;

    static RenameFlow review(std::vector<KestruneCore::RenamePlanner::Input> tracks) {
        Review r{std::move(tracks), std::nullopt, std::nullopt};
        if (!r.tracks.empty()) {
            r.previewTrack = r.tracks.front().track;
            r.previewTags = r.tracks.front().tags;
        }
        return {std::move(r)};
    }
    static RenameFlow progress(std::vector<KestruneCore::RenamePlan> plans) {
        return {Progress{std::move(plans)}};
    }

    // "review" or "progress".
    std::string id() const { return state.index() == 0 ? "review" : "progress"; }
    bool operator==(const RenameFlow& other) const { return id() == other.id(); }
};
