#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Models/AnalysisConfidence.h"
#include "KestruneCore/Models/AudioCodec.h"
#include "KestruneCore/Models/BPMResult.h"
#include "KestruneCore/Models/EncoderInfo.h"
#include "KestruneCore/Models/FileFingerprint.h"
#include "KestruneCore/Models/Fingerprint.h"
#include "KestruneCore/Models/ModelCoding.h"
#include "KestruneCore/Models/MusicalKey.h"
#include "KestruneCore/Models/QualityGrade.h"
#include "KestruneCore/Models/SpectrumPoint.h"
#include "KestruneCore/Models/TrackTags.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// The library record of one audio file. Build it with designated initialisers in field
// order; `id` and `fingerprint` are the record's identity and are not changed in place
// (use withID, or build a new record for a changed file).
struct Track {
    KestruneSupport::UUID id{};
    KestruneSupport::UUID sourceID{};
    FileFingerprint fingerprint{};
    std::optional<AudioCodec> codec{};
    std::optional<std::int64_t> sampleRate{};
    std::optional<std::int64_t> channels{};
    std::optional<std::int64_t> bitDepth{};
    std::optional<std::int64_t> declaredBitrateKbps{};
    std::optional<double> duration{};
    TrackTags tags{};
    std::optional<EncoderInfo> encoderInfo{};
    std::optional<std::int64_t> spectralCutoffHz{};
    std::optional<double> spectralPeakDB{};
    std::optional<double> spectralNoiseFloorDB{};
    std::optional<AnalysisConfidence> spectralConfidence{};
    std::vector<SpectrumPoint> spectrumPoints{};
    std::optional<double> bpm{};
    std::optional<AnalysisConfidence> bpmConfidence{};
    std::optional<TempoStability> tempoStability{};
    std::optional<double> tempoStddev{};
    std::vector<double> tempoCurve{};
    std::optional<MusicalKey> key{};
    std::optional<AnalysisConfidence> keyConfidence{};
    std::optional<double> keyCorrelation{};
    std::optional<double> keyTuningCents{};
    std::optional<double> loudnessLUFS{};
    std::optional<double> truePeakDBTP{};
    std::optional<double> beatOneSeconds{};
    std::vector<double> beats{};
    std::optional<Fingerprint> audioFingerprint{};
    std::optional<QualityGrade> grade{};
    bool transcodeSuspected = false;
    // Why an analysis of this file was skipped ("Spectral analysis skipped: …"). Kept apart from the
    // grade's own notes so that grading again keeps them; qualityNotes lists them first.
    std::vector<std::string> skippedAnalyses{};
    std::vector<std::string> qualityNotes{};
    std::optional<std::string> failureReason{};

    // The file's path.
    std::filesystem::path url() const { return std::filesystem::path(fingerprint.absolutePath); }

    // "Artist — Title — 128 — 8A", or the file name when there is no title.
    std::string displayName() const;

    // A copy under another id; everything else unchanged.
    Track withID(const KestruneSupport::UUID& newID) const;

    // Field by field; texts by canonical equivalence, floats by IEEE equality.
    bool operator==(const Track& other) const;
};

// The keyed form under the field names; absent optionals are left out, lists always written.
template <class J> void to_json(J& j, const Track& t);
template <class J> void from_json(const J& j, Track& t);

} // namespace KestruneCore
