/*
 * Turns a path or decoded windows into either a spectral result or a failure text. The path
 * overload only decodes, then hands its windows to the span overload, so both share the same
 * checks for empty input and a missing result.
 */
#include "KestruneCore/Services/Analysis/QualityAnalyzer.h"

#include <exception>

namespace KestruneCore {

QualityAnalyzer::QualityAnalyzer(AudioDecoder decoder, std::shared_ptr<const SpectralAnalyzer> analyzer)
    : decoder_(std::move(decoder)), analyzer_(std::move(analyzer)) {}

QualityAnalysisResult QualityAnalyzer::analyze(std::span<const PCMWindow> windows) const {
    if (windows.empty())
        return {std::nullopt, "No audio windows could be decoded."};
    auto spectral = analyzer_->analyze(windows);
    if (!spectral)
        return {std::nullopt, "Spectral analysis produced no result."};
    return {std::move(spectral), std::nullopt};
}

QualityAnalysisResult QualityAnalyzer::analyze(const std::filesystem::path& url) const {
    std::vector<PCMWindow> windows;
    // Only decoding is guarded; an exception from the spectral step below passes to the caller.
    try {
        windows = decoder_.decodeWindows(url);
    } catch (const std::exception& e) {
        return {std::nullopt, std::string(e.what())};
    } catch (...) {
        return {std::nullopt, std::string("Unknown error")};
    }
    return analyze(windows);
}

} // namespace KestruneCore
