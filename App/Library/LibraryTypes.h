#pragma once

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <unordered_map>
#include <vector>

#include <QString>

#include "KestruneCore/Models/IncompatReason.h"
#include "KestruneCore/Models/QualityGrade.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Models/Source.h"
#include "KestruneCore/Services/Scan/ScanSummary.h"
#include "KestruneSupport/UUID.h"

// One listed folder of the library tab's sidebar.
struct SourceItem {
    KestruneSupport::UUID id;
    std::string displayName;
    std::string path; // the folder's absolute path
    KestruneCore::SourceKind kind = KestruneCore::SourceKind::source;

    bool operator==(const SourceItem&) const = default;
};

// The sidebar's filter.
struct TrackFilter {
    enum class Kind { all, grade, issues, unsupported };
    Kind kind = Kind::all;
    KestruneCore::QualityGrade grade = KestruneCore::QualityGrade::excellent; // only for Kind::grade

    static TrackFilter all() { return {}; }
    static TrackFilter forGrade(KestruneCore::QualityGrade g) { return {Kind::grade, g}; }
    static TrackFilter issues() { return {Kind::issues}; }
    static TrackFilter unsupported() { return {Kind::unsupported}; }

    QString label() const;
    const char* systemImage() const;
    // Whether the filter shows the track, given the verdicts of the listed tracks.
    bool
    matches(const KestruneCore::Track& track,
            const std::unordered_map<KestruneSupport::UUID, KestruneCore::Compatibility>& verdicts) const;

    bool operator==(const TrackFilter& o) const {
        return kind == o.kind && (kind != Kind::grade || grade == o.grade);
    }
};

// The state of the folder scan.
struct ScanPhase {
    enum class Kind { idle, scanning, completed, cancelled, failed };
    Kind kind = Kind::idle;
    int processed = 0;
    std::optional<int> total;
    KestruneCore::ScanSummary summary;
    std::string message;

    static ScanPhase idle() { return {}; }
    static ScanPhase scanning(int processed, std::optional<int> total) {
        ScanPhase p;
        p.kind = Kind::scanning;
        p.processed = processed;
        p.total = total;
        return p;
    }
    static ScanPhase completed(KestruneCore::ScanSummary summary) {
        ScanPhase p;
        p.kind = Kind::completed;
        p.summary = summary;
        return p;
    }
    static ScanPhase cancelled() {
        ScanPhase p;
        p.kind = Kind::cancelled;
        return p;
    }
    static ScanPhase failed(std::string message) {
        ScanPhase p;
        p.kind = Kind::failed;
        p.message = std::move(message);
        return p;
    }

    bool operator==(const ScanPhase&) const = default;
};

// A failed analysis, a failed grade or an unsupported file.
bool hasIssue(const KestruneCore::Track& track);
// How many tracks have each grade.
std::map<KestruneCore::QualityGrade, int> gradeCounts(const std::vector<KestruneCore::Track>& tracks);
// The lower-cased texts a search looks in (name, path, album, artist), separated by NUL so that no
// match spans two of them; built once per track change instead of once per keystroke.
std::string trackSearchKey(const KestruneCore::Track& track);

// The id and path of each listed track, for a check of its file off the GUI thread.
using ListedFiles = std::vector<std::pair<KestruneSupport::UUID, std::string>>;
ListedFiles listedFiles(const std::vector<KestruneCore::Track>& tracks);
// The listed files no longer on disk, with the path each was looked for at (it looks at every one:
// off the GUI thread).
ListedFiles missingFiles(const ListedFiles& files);
// Those of `missing` that `tracks` still lists at the path they were looked for at: a file renamed
// since is listed under a path that was not looked at.
std::set<KestruneSupport::UUID> stillListedAt(const std::vector<KestruneCore::Track>& tracks,
                                              const ListedFiles& missing);
// Standardised folder paths compare without a trailing separator.
std::string sameFolderKey(std::string path);
