/*
 * Checks how a spectrum becomes a cutoff frequency with a confidence, first on hand-made levels
 * and samples, then on audio files made with ffmpeg. The SpectralAnalyzer tests call its steps one
 * at a time, so that a wrong number points to one step, and then run analyze() on windows of
 * samples. The QualityAnalyzer tests put an AudioDecoder in front of the same shared analyzer and
 * go from a path to a result holding a spectrum or the reason there is none.
 */
#include "KestruneCore/Services/Analysis/QualityAnalyzer.h"
#include "KestruneCore/Services/Analysis/SpectralAnalyzer.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace KestruneCore;
using namespace VelmoraTest;

namespace {

// Built on the first call and shared from then on; the tests can share it because it is const.
std::shared_ptr<const SpectralAnalyzer> defaultAnalyzer() {
    static auto a = std::make_shared<const SpectralAnalyzer>();
    return a;
}

} // namespace

TEST(SpectralAnalyzer, CutoffFromLevels) {
    const auto& a = *defaultAnalyzer();
    const double binWidth = 44100.0 / 8192;
    std::vector<float> levels(4096, -90.0f);
    // Bins 0 to 3000 are loud. The last of them lies at 3000 * 44100 / 8192 = 16150 Hz, which
    // rounds to 16000.
    std::fill(levels.begin(), levels.begin() + 3001, -20.0f);
    EXPECT_EQ(a.findCutoff(levels, binWidth), 16000);
    const auto [peak, floor] = a.peakAndFloor(levels, binWidth);
    EXPECT_EQ(peak, -20.0);
    EXPECT_EQ(floor, -90.0);

    std::vector<float> quiet(4096, -100.0f);
    // A spectrum at -100 dB throughout has no cutoff, reported as 0, though its peak is still
    // given as it is.
    EXPECT_EQ(a.findCutoff(quiet, binWidth), 0);
    EXPECT_EQ(a.peakAndFloor(quiet, binWidth).first, -100.0);
    EXPECT_EQ(a.findCutoff({}, binWidth), 0);

    // Rounding of the cut-off to 500 Hz, halves away from zero: 16249 Hz -> 16000, 16250 Hz -> 16500.
    std::vector<float> edge(4096, -90.0f);
    // At 5 Hz a bin, bin 3249 is 16245 Hz and bin 3250 is 16250 Hz. One bin 10 dB below the peak
    // is enough to carry the cutoff.
    edge[2000] = -20.0f;
    edge[3249] = -30.0f;
    EXPECT_EQ(a.findCutoff(edge, 5.0), 16000);
    edge[3250] = -30.0f;
    EXPECT_EQ(a.findCutoff(edge, 5.0), 16500);
}

TEST(SpectralAnalyzer, SmoothingConfidenceAndDisplay) {
    std::vector<float> ten(10, 1.0f);
    ten[3] = 5.0f;
    // Ten values are fewer than the window of 21, so they come back unchanged, spike included.
    EXPECT_EQ(SpectralAnalyzer::smooth(ten, 21), ten);
    // The window shrinks at the ends instead of being padded: (0 + 3) / 2 = 1.5 and (6 + 9) / 2 =
    // 7.5.
    const auto s = SpectralAnalyzer::smooth(std::vector<float>{0, 3, 6, 9}, 3);
    EXPECT_EQ(s, (std::vector<float>{1.5f, 3.0f, 6.0f, 7.5f}));

    using C = std::vector<std::int64_t>;
    EXPECT_EQ(SpectralAnalyzer::computeConfidence(C{16000, 16000, 16500, 16000, 16500}, 5, 5),
              AnalysisConfidence::high);
    // The cutoffs are those of the check above; 5 against 6 in the counts is enough to lose high
    // confidence.
    EXPECT_EQ(SpectralAnalyzer::computeConfidence(C{16000, 16000, 16500, 16000, 16500}, 5, 6),
              AnalysisConfidence::medium);
    EXPECT_EQ(SpectralAnalyzer::computeConfidence(C{16000, 19500}, 2, 2), AnalysisConfidence::low);
    EXPECT_EQ(SpectralAnalyzer::computeConfidence(C{16000}, 1, 1), AnalysisConfidence::low);

    std::vector<float> levels(4096, -50.0f);
    // 4096 levels in 256 points make 16 bins a point, so point 1 is at 16 * 2.0 = 32 Hz. Fewer
    // levels than points are not stretched: 100 stay 100.
    const auto points = SpectralAnalyzer::downsample(levels, 2.0, 256);
    ASSERT_EQ(points.size(), 256u);
    EXPECT_EQ(points[1].frequencyHz, 32.0);
    EXPECT_EQ(SpectralAnalyzer::downsample(std::vector<float>(100, 0.0f), 2.0, 256).size(), 100u);
}

TEST(SpectralAnalyzer, LevelsFollowTheFixedScale) {
    // A full-scale sine on a bin centre: |X| = N/2 times the window's mean (0.8165), and the level is
    // that of |2X|.
    const auto& a = *defaultAnalyzer();
    std::vector<float> x(8192);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(2 * M_PI * 512.0 * static_cast<double>(i) / 8192.0));
    const auto levels = a.magnitudeSpectrumDB(x);
    ASSERT_EQ(levels.size(), 4096u);
    EXPECT_EQ(levels[0], -200.0f);
    // sqrt(8/3) brings a Hann window, whose mean square is 3/8, to unit power, and 0.5 is that
    // window's mean: about 76.5 dB.
    EXPECT_NEAR(levels[512], 20 * std::log10(8192 * std::sqrt(8.0 / 3.0) * 0.5), 0.01);
    EXPECT_EQ(a.magnitudeSpectrumDB(std::vector<float>(8192, 0.0f))[100], -200.0f);

    // Windows at another rate than the first are left out.
    PCMWindow w1{x, 44100, 0, 0.7f}, w2{x, 48000, 0, 0.7f};
    const auto r = a.analyze(std::vector<PCMWindow>{w1, w2, w1});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->analyzedWindows, 2);
    EXPECT_EQ(r->perWindowCutoffsHz.size(), 2u);
    // The two windows kept hold the same samples and so agree on the cutoff, but that alone does
    // not earn high confidence.
    EXPECT_NE(r->confidence, AnalysisConfidence::high);
    EXPECT_FALSE(a.analyze(std::vector<PCMWindow>{}));
    EXPECT_THROW(SpectralAnalyzer(SpectralAnalyzer::Settings{1000, 21, 40, 1000, 16000, 256}),
                 std::invalid_argument);
}

// A 128 kbps MP3 keeps its encoder's low-pass when re-encoded to FLAC; the FLAC of the same noise
// made directly keeps its full band.
TEST(QualityAnalyzer, TranscodedFlacShowsTheMp3Cutoff) {
    if (!ffmpegHasEncoder("libmp3lame"))
        GTEST_SKIP() << "no MP3 encoder";
    TempDir dir;
    AudioSpec audioSpec;
    audioSpec.seconds = 8;
    // White noise fills the whole band, so a cutoff found later comes from the encoder and not
    // from the signal.
    audioSpec.signal = "anoisesrc=color=white:amplitude=0.4:sample_rate={rate}";
    audioSpec.outputArgs = "-c:a flac";
    const auto original = makeAudio(dir / "original.flac", audioSpec);
    runFFmpeg("-i " + shellQuote(original.string()) + " -c:a libmp3lame -b:a 128k " +
              shellQuote((dir / "low.mp3").string()));
    runFFmpeg("-i " + shellQuote((dir / "low.mp3").string()) + " -c:a flac " +
              shellQuote((dir / "transcode.flac").string()));

    QualityAnalyzer analyzer(AudioDecoder{}, defaultAnalyzer());
    const auto full = analyzer.analyze(original);
    ASSERT_TRUE(full.spectral) << full.failureReason.value_or("");
    EXPECT_GE(full.spectral->cutoffHz, 20000);

    const auto transcoded = analyzer.analyze(dir / "transcode.flac");
    ASSERT_TRUE(transcoded.spectral) << transcoded.failureReason.value_or("");
    EXPECT_GE(transcoded.spectral->cutoffHz, 15000);
    EXPECT_LE(transcoded.spectral->cutoffHz, 17500);
    EXPECT_EQ(transcoded.spectral->analyzedWindows, 5);
    EXPECT_EQ(transcoded.spectral->confidence, AnalysisConfidence::high);
    EXPECT_EQ(transcoded.spectral->smoothedSpectrum.size(), 256u);
    EXPECT_FALSE(transcoded.failureReason);
}

TEST(QualityAnalyzer, FailuresBecomeReasons) {
    TempDir dir;
    QualityAnalyzer analyzer(AudioDecoder{}, defaultAnalyzer());
    // Plain text under an audio name: the failure has to come back in the result, not as an
    // exception.
    writeBytes(dir / "text.mp3", std::vector<std::uint8_t>(20000, 'x'));
    const auto r = analyzer.analyze(dir / "text.mp3");
    EXPECT_FALSE(r.spectral);
    ASSERT_TRUE(r.failureReason);
    EXPECT_EQ(analyzer.analyze(std::vector<PCMWindow>{}).failureReason, "No audio windows could be decoded.");
}
