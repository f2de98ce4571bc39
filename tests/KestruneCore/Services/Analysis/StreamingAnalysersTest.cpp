#include "KestruneCore/Services/Analysis/ChromaprintFingerprinter.h"
#include "KestruneCore/Services/Analysis/EssentiaAnalyzer.h"
#include "KestruneCore/Services/Scan/Scanner.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <vector>

using namespace KestruneCore;

namespace {

constexpr double kRate = 44100;

// A 126 BPM kick (a beat is 21000 samples) with an A minor chord over it, sample by sample, so that any
// stretch of it can be made without holding the rest.
float musicAt(std::int64_t i) {
    const double t = static_cast<double>(i) / kRate;
    const double beat = std::fmod(t, 60.0 / 126.0);
    const double kick =
        beat < 0.08 ? std::exp(-beat * 60.0) * std::sin(2 * std::numbers::pi * 55.0 * beat) : 0.0;
    double chord = 0;
    for (double hz : {220.0, 261.63, 329.63})
        chord += 0.12 * std::sin(2 * std::numbers::pi * hz * t);
    return static_cast<float>(0.6 * kick + chord);
}

std::vector<float> music(std::int64_t from, std::int64_t count) {
    std::vector<float> out(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        out[static_cast<std::size_t>(i)] = musicAt(from + i);
    return out;
}

// Feeds `signal` in uneven pieces, as a decoder hands them out.
template <class Stream> void feedInPieces(Stream& stream, std::span<const float> signal) {
    const std::size_t pieces[] = {1, 4095, 333, 44100, 7, 65537};
    std::size_t at = 0;
    for (std::size_t k = 0; at < signal.size(); ++k) {
        const std::size_t n = std::min(pieces[k % std::size(pieces)], signal.size() - at);
        stream.process(signal.subspan(at, n));
        at += n;
    }
}

} // namespace

// Streamed in pieces, every analyser gives exactly what it gives for the whole signal at once.
TEST(StreamingAnalysers, PiecesGiveTheWholeSignalsResults) {
    const std::vector<float> signal = music(0, static_cast<std::int64_t>(25 * kRate));

    const EssentiaAnalyzer::Analysis whole = EssentiaAnalyzer().analyze(signal, kRate);
    ASSERT_TRUE(whole.bpm);
    EXPECT_NEAR(whole.bpm->bpm, 126, 1);
    ASSERT_TRUE(whole.key);
    EssentiaAnalyzer::Stream stream(kRate);
    feedInPieces(stream, signal);
    EXPECT_EQ(stream.finish(), whole);

    const ChromaprintFingerprinter fingerprinter;
    const Fingerprint print = fingerprinter.libraryPrint(signal);
    ASSERT_FALSE(print.hashes.empty());
    auto printStream = ChromaprintFingerprinter::libraryStream();
    feedInPieces(printStream, signal);
    EXPECT_EQ(printStream.finish(), print);
}

// An hour of audio passes through the streams, which keep a few seconds of it at most and only the
// per-frame values their results need.
TEST(StreamingAnalysers, AnHourKeepsBoundedState) {
    constexpr std::int64_t kHour = static_cast<std::int64_t>(3600 * kRate);
    constexpr std::int64_t kChunk = 2 * 21000; // two whole beats
    EssentiaAnalyzer::Stream tempoAndKey(kRate);
    auto print = ChromaprintFingerprinter::libraryStream();
    std::size_t mostSamples = 0, mostPrintSamples = 0, mostPeaks = 0;
    // The same two beats over and over: generating an hour would cost more than analysing it.
    const std::vector<float> chunk = music(0, kChunk);
    for (std::int64_t at = 0; at < kHour; at += kChunk) {
        tempoAndKey.process(chunk);
        print.process(chunk);
        mostSamples = std::max(mostSamples, tempoAndKey.analysers().retainedSamples());
        mostPrintSamples = std::max(mostPrintSamples, print.retainedSamples());
        mostPeaks = std::max(mostPeaks, tempoAndKey.analysers().retainedKeyPeaks());
    }
    // Audio: one analysis frame plus what one chunk brings, never the hour (159 million samples).
    EXPECT_LT(mostSamples, static_cast<std::size_t>(kChunk + (1 << 17)));
    EXPECT_LT(mostPrintSamples, static_cast<std::size_t>(kChunk + 16384));
    // Per-hop values of the beat tracker: 13 per 512 samples; key peaks: at most 60 per frame of the
    // tuning stretch.
    EXPECT_LE(tempoAndKey.analysers().retainedRhythmValues(),
              static_cast<std::size_t>(13 * (kHour / 512 + 1)));
    EXPECT_LE(mostPeaks, EssentiaBridge::KeyExtractor::kExactTuningFrames * 60);
    const EssentiaAnalyzer::Analysis analysis = tempoAndKey.finish();
    ASSERT_TRUE(analysis.bpm);
    EXPECT_NEAR(analysis.bpm->bpm, 126, 1);
    EXPECT_TRUE(analysis.key);
    EXPECT_GT(print.finish().hashes.size(), 20000u); // about 8 a second
}

// The scan runs as many workers as memory holds, never fewer than one.
TEST(StreamingAnalysers, WorkersFitTheAvailableMemory) {
    constexpr std::int64_t mb = std::int64_t{1} << 20;
    EXPECT_EQ(Scanner::workersForMemory(8, std::nullopt), 8);
    EXPECT_EQ(Scanner::workersForMemory(8, 16384 * mb), 8);
    EXPECT_EQ(Scanner::workersForMemory(8, 1000 * mb), 3);
    EXPECT_EQ(Scanner::workersForMemory(8, 100 * mb), 1);
    EXPECT_EQ(Scanner::workersForMemory(0, 100 * mb), 1);
    VelmoraTest::TempDir dir;
    std::ofstream(dir / "meminfo") << "MemTotal:       16000000 kB\nMemFree:         2000000 kB\n"
                                      "MemAvailable:    1024000 kB\nBuffers:          100 kB\n";
    EXPECT_EQ(Scanner::availableMemoryBytes(dir / "meminfo"), std::int64_t{1024000} * 1024);
    EXPECT_EQ(Scanner::availableMemoryBytes(dir / "missing"), std::nullopt);
}
