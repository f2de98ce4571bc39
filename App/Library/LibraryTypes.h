#pragma once

#include <optional>
#include <string>

#include <QString>

#include "KestruneCore/Models/QualityGrade.h"
#include "KestruneCore/Models/Source.h"
#include "KestruneCore/Services/Scan/ScanSummary.h"
#include "KestruneCore/Support/UUID.h"

// One listed folder of the library tab's sidebar.
struct SourceItem {
    KestruneCore::UUID id;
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
