#pragma once

#include "KestruneCore/Models/AudioCodec.h"
#include "KestruneCore/Models/EncoderInfo.h"
#include "KestruneCore/Models/QualityGrade.h"
#include "KestruneCore/Models/Track.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KestruneCore {

// Decides how fit a file is for DJ playback from its header facts, measured spectral cut-off and
// encoder facts. A pure function of its inputs: the same input always gives the same verdict, so
// stored tracks can be re-graded whenever the settings change.
class Grader {
public:
    struct Input {
        std::optional<AudioCodec> codec;
        std::optional<std::int64_t> declaredBitrateKbps;
        std::optional<std::int64_t> sampleRate;
        std::optional<std::int64_t> bitDepth;
        std::optional<std::int64_t> spectralCutoffHz;
        std::optional<EncoderInfo> encoderInfo;
        std::optional<std::string> failureReason;

        // The seven fields of the same names.
        static Input from(const Track& track);
        bool operator==(const Input&) const = default;
    };

    struct Verdict {
        QualityGrade grade = QualityGrade::unsupported;
        bool transcodeSuspected = false;
        std::vector<std::string> notes;

        bool operator==(const Verdict&) const = default;
    };

    static Verdict evaluate(const Input& input, const GradingSettings& settings);
    static QualityGrade grade(const Input& input, const GradingSettings& settings);

    // Lossless files at or above this rate must carry audio up to kLosslessMinCutoffHz.
    static constexpr std::int64_t kLosslessCutoffMinSampleRate = 44100;
    static constexpr std::int64_t kLosslessMinCutoffHz = 19000;

    // Grades a track in place, the one way the scan and the library list both grade: grade and
    // transcode flag from the verdict, and the notes rebuilt as the track's skipped analyses
    // followed by the verdict's notes, so that grading again under other settings keeps why an
    // analysis was skipped and replaces the rest. Returns the verdict.
    static Verdict apply(Track& track, const GradingSettings& settings);

    Grader() = delete;

private:
    enum class KbpsBracket { below192, belowFloor, atFloor, at320AndAbove };
    enum class CutoffBracket { below15k, from15kTo18k, from18kTo19k5, from19k5, none };

    static Verdict evaluateLossless(const Input& input, const GradingSettings& settings);
    static Verdict evaluateLossy(const Input& input, const GradingSettings& settings);
    static Verdict headerOnlyVerdict(std::int64_t kbps, std::int64_t floor, std::vector<std::string> notes);
    static Verdict combine(std::int64_t kbps, KbpsBracket kbpsBracket, std::optional<std::int64_t> cutoffHz,
                           CutoffBracket cutoffBracket, std::int64_t floor);
    static KbpsBracket kbpsBracket(std::int64_t kbps, std::int64_t floor);
    static CutoffBracket cutoffBracket(std::optional<std::int64_t> cutoffHz);
};

} // namespace KestruneCore
