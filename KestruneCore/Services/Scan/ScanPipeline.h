#pragma once

#include "KestruneCore/Services/Analysis/AudioDecoder.h"
#include "KestruneCore/Services/Analysis/ChromaprintFingerprinter.h"
#include "KestruneCore/Services/Scan/Scanner.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <tuple>

namespace KestruneCore {

// The run's totals, shared by its workers.
class SummaryAccumulator {
public:
    void record(std::optional<QualityGrade> grade, bool isFailure);
    void recordFailure();
    // totalFiles, failed, graded.
    ScanSummary snapshot() const;

private:
    mutable std::mutex mutex_;
    ScanSummary totals_;
};

// Everything one file's analysis needs from its scan.
struct ScanPipelineContext {
    KestruneSupport::UUID sourceID;
    const ScanAnalysers& analysers;
    const AudioDecoder& decoder;
    GradingSettings settings;
    ScanSwitches switches;
    const ScanCache& cache;
    ScanEventChannel& channel;
    SummaryAccumulator& summary;
    // The scan's cancellation: a decode in progress gives up, which counts as a decode failure.
    std::stop_token stop;
};

// What each scan worker runs on one candidate: the cache decision, or metadata, encoder headers,
// spectral cut-off, one decode shared by tempo, key, fingerprint and loudness, and the grade. Every
// problem ends as an event, a failure reason or a quality note; nothing is thrown.
class ScanPipeline {
public:
    static void process(const std::filesystem::path& url, const ScanPipelineContext& context);

    // Sample rate of the one full mono decode: the library's fingerprint rate, so that the same
    // decode serves the fingerprint as well as tempo and key.
    static constexpr double kDecodeSampleRate = ChromaprintFingerprinter::kLibrarySampleRate;
    // Why the audio analyses were skipped when a read error cut the decode short: nothing measured
    // on part of a file is stored as the file's own.
    static constexpr const char* kTruncatedReason = "The audio could not be decoded to its end.";
    // Why a file that decodes to nothing but silence is failed: a DJ must not find out in the booth.
    static constexpr const char* kSilentReason = "The file is silent from start to end.";
    // No sample of a silent file rises above this (-60 dBFS, the level below which the cut-off
    // analysis takes a window for silence).
    static constexpr float kSilenceLevel = 0.001f;

    ScanPipeline() = delete;
};

} // namespace KestruneCore
