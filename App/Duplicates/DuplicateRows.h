#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <QString>

#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Duplicates/DuplicateFinder.h"

// The texts of the Duplicates tab's rows. The rows themselves are items of one tree model
// (DuplicateGroupsModel), so that thousands of groups cost no widget each; these say what an
// item shows.

// One acoustic group: its title, size and match.
struct AcousticGroupRow {
    // "Artist — Title" of the winner, its title alone, its file name, or "Group".
    static std::string
    canonicalName(const KestruneCore::AcousticGroup& group,
                  const std::optional<KestruneSupport::UUID>& winner,
                  const std::unordered_map<KestruneSupport::UUID, KestruneCore::Track>& tracksByID);
    // The bytes freed when every member but the winner goes (all known members without a winner).
    static std::int64_t
    potentialSavings(const KestruneCore::AcousticGroup& group,
                     const std::optional<KestruneSupport::UUID>& winner,
                     const std::unordered_map<KestruneSupport::UUID, KestruneCore::Track>& tracksByID);
    // "93% match".
    static std::string matchText(double averageSimilarity);
    // "2 files · 4 MB recoverable".
    static std::string sizeLine(std::size_t files, std::int64_t savings);
};

// One same-name collision: its title and its files' lines.
struct NameCollisionRow {
    static const char* kNote;
    // The shared name as its first member is tagged: "Artist — Title", the title alone, or the file's
    // name; never the key the files were matched by.
    static std::string
    title(const KestruneCore::NameCollision& collision,
          const std::unordered_map<KestruneSupport::UUID, KestruneCore::Track>& tracksByID);
    // "2 files".
    static std::string sizeLine(std::size_t files);
    // The note under a collision's files, saying what of it is selected (kNote when nothing is).
    static std::string note(std::size_t selected, std::size_t files);
    // "FLAC · 320 kbps · 4:05", the parts present; empty when none is.
    static std::string detailText(const KestruneCore::Track& track);
};

// One file of an acoustic group.
struct DuplicateFileRow {
    // "MP3 · 320 kbps · 44 kHz · 7.3 MB": codec, bitrate, kHz, lossless bit depth, transcode, size.
    static std::string detailLine(const KestruneCore::Track& track);
    static std::string fileName(const KestruneCore::Track& track);
    static std::string folderPath(const KestruneCore::Track& track);
    // "%.1f" of the keep-score.
    static std::string scoreText(double total);
};
