/*
 * Turns one track's metadata and measurements into a keep-score: each rule that applies adds a
 * named component with points and a readable detail, and the total is their sum. The format, tag
 * and file size components appear for every track; the others depend on which optional fields hold
 * a value or on a warning sign. The scorer works from the Track it is given and keeps nothing
 * between calls, so tracks can be scored in any order.
 */
#include "KestruneCore/Services/Duplicates/QualityScorer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace KestruneCore {

namespace {

QualityScorer::Component formatComponent(const Track& t) {
    // A lossless codec returns before the bitrate is looked at. Otherwise the declared bitrate
    // alone decides, with inclusive lower limits: 320 scores 30, 319 scores 20.
    if (t.codec && isLossless(*t.codec))
        return {"Format", 50, "Lossless (" + displayName(*t.codec) + ")"};
    if (!t.declaredBitrateKbps)
        return {"Format", 0, "Unknown format"};
    const auto kbps = *t.declaredBitrateKbps;
    if (kbps >= 320)
        return {"Format", 30, "Lossy ≥320 kbps"};
    if (kbps >= 256)
        return {"Format", 20, "Lossy 256–319 kbps"};
    if (kbps >= 192)
        return {"Format", 10, "Lossy 192–255 kbps"};
    return {"Format", 0, "Lossy <192 kbps"};
}

// Rates between the listed steps score between their neighbours and name themselves in kHz.
QualityScorer::Component sampleRateComponent(std::int64_t rate) {
    if (rate >= 96000)
        return {"Sample rate", 10, ">=96 kHz"};
    if (rate == 48000)
        return {"Sample rate", 5, "48 kHz"};
    if (rate == 44100)
        return {"Sample rate", 3, "44.1 kHz"};
    if (rate < 44100)
        return {"Sample rate", 0, "<44.1 kHz"};
    // Only rates strictly between 44100 and 96000, other than 48000, get this far: 88200 scores 8
    // as "88.2 kHz", 46000 scores 4 as "46 kHz".
    const double kHz = static_cast<double>(rate) / 1000.0;
    const std::string detail =
        rate % 1000 == 0 ? fmt::format("{} kHz", rate / 1000) : fmt::format("{:.1f} kHz", kHz);
    return {"Sample rate", rate > 48000 ? 8.0 : 4.0, detail};
}

bool looksLikeCopy(const std::string& path) {
    // Only the last path segment is searched, so a folder named "copy" costs nothing. Lowercasing
    // it lets the lowercase markers match "Copy" as well.
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    static constexpr std::array<std::string_view, 9> markers = {"(2)", "(3)", "(4)",  "_2.",      "_3.",
                                                                " 2.", " 3.", "copy", "duplicate"};
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view m) { return name.find(m) != std::string::npos; });
}

} // namespace

QualityScorer::Result QualityScorer::score(const Track& t) {
    Result r;
    r.breakdown.push_back(formatComponent(t));

    const bool lossless = t.codec && isLossless(*t.codec);
    if (lossless && t.bitDepth) {
        const auto bits = *t.bitDepth;
        r.breakdown.push_back({"Bit depth",
                               bits >= 24   ? 15.0
                               : bits == 16 ? 5.0
                                            : 0.0,
                               fmt::format("{}-bit", bits)});
    }
    if (t.sampleRate)
        r.breakdown.push_back(sampleRateComponent(*t.sampleRate));

    // A missing cutoff, or one below 1 Hz, counts as not measured: it adds no component, not even
    // one of zero points, and rules out the lowpass comparison further down.
    const bool hasCutoff = t.spectralCutoffHz && *t.spectralCutoffHz >= 1;
    if (hasCutoff) {
        const auto c = *t.spectralCutoffHz;
        if (c >= 20000)
            r.breakdown.push_back({"Spectral cutoff", 15, "≥20 kHz"});
        else if (c >= 18000)
            r.breakdown.push_back({"Spectral cutoff", 10, "18–20 kHz"});
        else if (c >= 15000)
            r.breakdown.push_back({"Spectral cutoff", 3, "15–18 kHz"});
        else
            r.breakdown.push_back({"Spectral cutoff", 0, "<15 kHz"});
    }
    if (t.transcodeSuspected)
        r.breakdown.push_back(
            {"Transcode penalty", -25, "Spectral analysis disagrees with declared bitrate"});
    // The tolerance is inclusive: a lowpass of 19000 against a cutoff of 19800 differs by 800 and
    // earns the points.
    if (t.encoderInfo && t.encoderInfo->lowpassHz && *t.encoderInfo->lowpassHz >= 1 && hasCutoff &&
        std::llabs(*t.encoderInfo->lowpassHz - *t.spectralCutoffHz) <= 1000)
        r.breakdown.push_back({"Encoder honest", 5, "LAME lowpass matches measured cutoff"});

    const int tags = int(t.tags.title.has_value()) + int(t.tags.artist.has_value()) +
                     int(t.tags.album.has_value()) + int(t.tags.year.has_value()) +
                     int(t.tags.genre.has_value());
    r.breakdown.push_back(
        {"Tag completeness", static_cast<double>(tags), fmt::format("{}/5 tags filled", tags)});

    if (looksLikeCopy(t.fingerprint.absolutePath))
        r.breakdown.push_back({"Filename hygiene", -3, "Filename looks like a copy"});

    // 45 MiB adds 0.045 points and the cap of 1 is reached at 1000 MiB, so size can never outweigh
    // more than one filled tag.
    const double mib = static_cast<double>(t.fingerprint.size) / 1048576.0;
    r.breakdown.push_back(
        {"File size tiebreaker", std::min(mib / 1000.0, 1.0), fmt::format("{:.1f} MB", mib)});

    // Summing the breakdown itself keeps the total equal to the points the user sees; penalties
    // enter as negative points.
    for (const auto& c : r.breakdown)
        r.total += c.points;
    return r;
}

} // namespace KestruneCore
