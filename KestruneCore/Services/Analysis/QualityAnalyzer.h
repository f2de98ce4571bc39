#pragma once

#include "KestruneCore/Services/Analysis/AudioDecoder.h"
#include "KestruneCore/Services/Analysis/SpectralAnalyzer.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace KestruneCore {

// Exactly one of the two is present in every result of QualityAnalyzer::analyze.
struct QualityAnalysisResult {
    std::optional<SpectralResult> spectral;
    std::optional<std::string> failureReason;

    bool operator==(const QualityAnalysisResult&) const = default;
};

// The spectral cut-off of one file: its windows from the decoder, measured by the analyser, every
// failure turned into a readable reason. Stateless, so shared by all scan workers.
class QualityAnalyzer {
public:
    QualityAnalyzer(AudioDecoder decoder, std::shared_ptr<const SpectralAnalyzer> analyzer);

    QualityAnalysisResult analyze(const std::filesystem::path& url) const;
    // The same for windows already decoded.
    QualityAnalysisResult analyze(std::span<const PCMWindow> windows) const;

    const AudioDecoder& decoder() const { return decoder_; }
    const SpectralAnalyzer& analyzer() const { return *analyzer_; }

private:
    AudioDecoder decoder_;
    std::shared_ptr<const SpectralAnalyzer> analyzer_;
};

} // namespace KestruneCore
