#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "KestruneCore/Models/Track.h"

// What the inspector lists about a track, section by section, as plain values: the view draws
// them, tests read them. Every number is formatted locale-free with a point as decimal separator.
namespace InspectorSections {

enum class Tone { primary, orange };

struct Row {
    QString label;
    QString value;
    Tone tone = Tone::primary;
    bool multiline = false; // the path: caption-sized, wrapping
    bool operator==(const Row&) const = default;
};

// The big tempo and the Camelot pill with the key's name.
struct TempoKey {
    std::optional<QString> bpm; // "128.0"
    std::optional<QString> camelot;
    std::optional<QString> keyName;
    bool operator==(const TempoKey&) const = default;
};

struct Item {
    enum class Kind {
        row,
        tempoKey,
        spectrumChart,
        transcodeWarning, // "Transcode suspected"
        sbrNote,          // the orange note under an HE-AAC profile
        notes,            // quality notes, one text each
        fileActions,      // Reveal and Copy Path
        issueText,
    };
    Kind kind = Kind::row;
    Row row{};
    TempoKey tempoKey{};
    QStringList texts{};
    bool operator==(const Item&) const = default;
};

struct Section {
    QString title; // as given; the view upper-cases it
    std::vector<Item> items;
    bool operator==(const Section&) const = default;
};

// "Audio", "BPM & Key", "Loudness", "Encoder", "Spectral analysis", "File", "Tags": those whose
// rule holds, in this order.
std::vector<Section> detailSections(const KestruneCore::Track& track);
// "Issue", shown after the tag panel, when the track has a failure reason.
std::optional<Section> issueSection(const KestruneCore::Track& track);

inline constexpr const char* kSBRNote =
    "HE-AAC synthesises high frequencies \u2014 spectral analysis is informational only.";
// Above this true peak the value is shown in orange (compared with the stored value, not the text).
inline constexpr double kTruePeakWarningDBTP = -1.0;

} // namespace InspectorSections
