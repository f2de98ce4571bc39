/*
 * Checks how a track's fields become a quality score: a list of named components with points and a
 * display text, and their total. The tracks are built in memory and no file is written, so each
 * score follows from the fields a test sets. The first two tests pin whole breakdowns, one for a
 * high-resolution lossless file and one for a suspected transcode; the last probes single
 * components at their limits.
 */
#include "KestruneCore/Services/Duplicates/QualityScorer.h"

#include <gtest/gtest.h>

using namespace KestruneCore;

namespace {

Track trackAt(const std::string& path, double mib) {
    Track t;
    t.fingerprint.absolutePath = path;
    // Sizes are given in units of 1048576 bytes, the ones the tie-breaker prints as MB: 500
    // becomes 524288000 bytes and reads "500.0 MB".
    t.fingerprint.size = static_cast<std::int64_t>(mib * 1048576.0);
    return t;
}

} // namespace

TEST(QualityScorer, HiResFlacBreakdown) {
    Track t = trackAt("/Music/Set/Song.flac", 500);
    t.codec = AudioCodec::flac;
    t.bitDepth = 24;
    t.sampleRate = 96000;
    t.spectralCutoffHz = 22000;
    t.tags.title = "Song";
    t.tags.artist = "Artist";
    t.tags.album = "Album";
    t.tags.year = 2020;
    t.tags.genre = "";
    const auto r = QualityScorer::score(t);
    const std::vector<QualityScorer::Component> expected = {
        {"Format", 50, "Lossless (" + displayName(AudioCodec::flac) + ")"},
        {"Bit depth", 15, "24-bit"},
        {"Sample rate", 10, ">=96 kHz"},
        {"Spectral cutoff", 15, "≥20 kHz"},
        {"Tag completeness", 5, "5/5 tags filled"},
        {"File size tiebreaker", 0.5, "500.0 MB"},
    };
    EXPECT_EQ(r.breakdown, expected);
    // 50 + 15 + 10 + 15 + 5 + 0.5; the tie-breaker gives 500 MB half a point, so size can hardly
    // outweigh a real quality difference.
    EXPECT_DOUBLE_EQ(r.total, 95.5);
}

TEST(QualityScorer, SuspectedTranscodeCopyBreakdown) {
    Track t = trackAt("/Music/Song (2).mp3", 10);
    t.codec = AudioCodec::mp3;
    t.declaredBitrateKbps = 320;
    t.sampleRate = 44100;
    t.spectralCutoffHz = 16000;
    t.transcodeSuspected = true;
    t.encoderInfo = EncoderInfo{};
    t.encoderInfo->lowpassHz = 16500;
    t.bitDepth = 16; // ignored for lossy files
    const auto r = QualityScorer::score(t);
    std::vector<std::string> names;
    for (const auto& c : r.breakdown)
        names.push_back(c.name);
    // The order counts as well as the names, and "Bit depth" is absent although the track has one.
    EXPECT_EQ(names, (std::vector<std::string>{"Format", "Sample rate", "Spectral cutoff",
                                               "Transcode penalty", "Encoder honest", "Tag completeness",
                                               "Filename hygiene", "File size tiebreaker"}));
    // 10 MB add 0.01 and the other seven components 13 together; the tolerance allows for rounding
    // in the sum.
    EXPECT_NEAR(r.total, 13.01, 1e-9);
    EXPECT_EQ(r.breakdown.back().detail, "10.0 MB");
}

TEST(QualityScorer, ComponentEdges) {
    // One copy marker penalised once, whatever else matches.
    auto penalties = [](const std::string& path) {
        int n = 0;
        // The comparison adds 1 for each matching component, so a name with two markers would give
        // 2 if each were penalised.
        for (const auto& c : QualityScorer::score(trackAt(path, 1)).breakdown)
            n += c.name == "Filename hygiene";
        return n;
    };
    EXPECT_EQ(penalties("/a/Song copy (2).mp3"), 1);
    EXPECT_EQ(penalties("/a/SONG COPY.mp3"), 1);
    EXPECT_EQ(penalties("/a/Track 2.mp3"), 1);
    EXPECT_EQ(penalties("/a/Track 12.mp3"), 0);
    EXPECT_EQ(penalties("/copy/Song.mp3"), 0); // only the file name counts

    // Tie-breaker saturates at one point.
    EXPECT_EQ(QualityScorer::score(trackAt("/a/x.wav", 2000)).breakdown.back().points, 1.0);
    EXPECT_EQ(QualityScorer::score(trackAt("/a/x.wav", 5000)).breakdown.back().points, 1.0);

    // A lossless file without bit depth has no bit-depth component; the unknown format scores 0.
    Track noDepth = trackAt("/a/x.flac", 1);
    noDepth.codec = AudioCodec::flac;
    for (const auto& c : QualityScorer::score(noDepth).breakdown)
        EXPECT_NE(c.name, "Bit depth");
    Track unknown = trackAt("/a/x.mp3", 1);
    // No codec was set, and the .mp3 ending does not stand in for one.
    EXPECT_EQ(QualityScorer::score(unknown).breakdown.front(),
              (QualityScorer::Component{"Format", 0, "Unknown format"}));

    // Sample rates between the listed steps rise with the rate and name themselves.
    auto rateComponent = [](std::int64_t rate) {
        Track t = trackAt("/a/x.flac", 1);
        t.sampleRate = rate;
        for (const auto& c : QualityScorer::score(t).breakdown)
            if (c.name == "Sample rate")
                return c;
        // Reached when no sample rate component exists; the blank result then fails the
        // comparisons on its text.
        return QualityScorer::Component{};
    };
    EXPECT_EQ(rateComponent(88200).detail, "88.2 kHz");
    EXPECT_GT(rateComponent(88200).points, rateComponent(48000).points);
    EXPECT_LT(rateComponent(88200).points, rateComponent(96000).points);
    // A rate below the lowest step still gets its component, with 0 points.
    EXPECT_EQ(rateComponent(22050), (QualityScorer::Component{"Sample rate", 0, "<44.1 kHz"}));
}
