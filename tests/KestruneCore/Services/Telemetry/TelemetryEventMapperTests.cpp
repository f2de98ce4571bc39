/*
 * Pins how a Track becomes a telemetry event: the song fingerprint derived from tags or acoustic
 * hashes, and the trimmed, rounded or omitted fields around it. The tests build a Track with the
 * local helper, change the fields they care about, and pass it to the mapper with a fixed scan
 * time. The two functions treat text differently: the fingerprint counts surrounding blanks and
 * ignores the file name, while the event trims its text and may take the title from the file name.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "KestruneCore/Services/Telemetry/TelemetryEventMapper.h"

using namespace KestruneCore;

namespace {

// Fields other than path, artist, title and duration keep their Track defaults, so a test sees the
// effect of just the values it adds.
Track tagged(std::optional<std::string> artist, std::optional<std::string> title,
             std::optional<double> duration, const std::string& path = "/music/a/file.mp3") {
    Track t;
    t.fingerprint.absolutePath = path;
    t.tags.artist = std::move(artist);
    t.tags.title = std::move(title);
    t.duration = duration;
    return t;
}

// The .9 shows that the scan time is cut to whole seconds: the event must say 10:00:07, where
// rounding would give 10:00:08.
const KestruneSupport::Date kScan{1714557607.9}; // 2024-05-01 10:00:07.9 UTC

} // namespace

// The expected strings are fixed rather than computed, so a change to lower-casing, separators or
// rounding shows up here even if it is consistent with itself.
TEST(TelemetryEventMapper, SongFingerprintVectors) {
    // "Ab" | "Cd" | 59.5 s is the text "ab|cd|60".
    EXPECT_EQ(TelemetryEventMapper::songFingerprint(tagged("Ab", "Cd", 59.5)),
              std::optional<std::string>("lrbrheL5iP1oNvDnmsnTxNNF8s1XJDTzRg963ELwGBY="));
    // Acoustic hashes alone are enough for a fingerprint; this track has no artist, title or
    // duration.
    Track withHashes = tagged(std::nullopt, std::nullopt, std::nullopt);
    withHashes.audioFingerprint = Fingerprint{{1, 2}};
    EXPECT_EQ(TelemetryEventMapper::songFingerprint(withHashes),
              std::optional<std::string>("NPtcgl3nykrqbnEvGdQ5wdoMksN7Qjk2xfYYVFyk+h8="));
}

TEST(TelemetryEventMapper, SongFingerprintRules) {
    const auto fp = [](const Track& t) { return TelemetryEventMapper::songFingerprint(t); };
    // No fingerprint at all without artist and title, whatever the file is called.
    EXPECT_FALSE(fp(tagged(std::nullopt, std::nullopt, 100, "/m/Great Song.mp3")));
    EXPECT_FALSE(fp(tagged("", "", 100)));
    // An empty hash list counts as none.
    Track emptyHashes = tagged("Ab", "Cd", 59.5);
    emptyHashes.audioFingerprint = Fingerprint{};
    EXPECT_EQ(fp(emptyHashes), fp(tagged("Ab", "Cd", 59.5)));
    // Letter case does not matter (full Unicode lower-casing); surrounding blanks do.
    EXPECT_EQ(fp(tagged("ÄRZTE", "x", 1)), fp(tagged("ärzte", "x", 1)));
    EXPECT_NE(fp(tagged(" ab", "cd", 60)), fp(tagged("ab", "cd", 60)));
    // Two blanks as the artist count as text here, although event() treats a blank title or album
    // as missing.
    EXPECT_TRUE(fp(tagged("  ", std::nullopt, std::nullopt)));
    // The file name plays no part; a missing duration counts as 0 (as does one that is not finite).
    EXPECT_EQ(fp(tagged("A", std::nullopt, 10, "/x/one.mp3")),
              fp(tagged("A", std::nullopt, 10, "/y/two.flac")));
    // 0.4 rounds to 0, which is also what a missing duration stands for, so the two tracks share a
    // fingerprint.
    EXPECT_EQ(fp(tagged("A", "B", std::nullopt)), fp(tagged("A", "B", 0.4)));
    EXPECT_EQ(fp(tagged("A", "B", std::numeric_limits<double>::quiet_NaN())), fp(tagged("A", "B", 0)));
    // The duration is rounded to whole seconds first: 59.49 becomes 59 and 59.5 becomes 60.
    EXPECT_NE(fp(tagged("A", "B", 59.49)), fp(tagged("A", "B", 59.5)));
}

TEST(TelemetryEventMapper, EventFields) {
    Track t = tagged("  Artist ", "Title", 59.5);
    // Nothing is left of this album once it is trimmed, so the event must carry no album rather
    // than an empty one.
    t.tags.album = "\n";
    t.bpm = 127.96;
    // Pitch 9 counted from C is A, and A minor is 8A in Camelot notation. C major, pitch 0, is its
    // relative major and shares the number as 8B.
    t.key = MusicalKey(9, MusicalMode::minor);
    t.codec = AudioCodec::flac;
    t.sampleRate = 44100;
    t.bitDepth = 24;
    t.channels = 2;
    // Unlike the tempo, which is rounded to one decimal, loudness and true peak must come through
    // with their digits unchanged.
    t.loudnessLUFS = -8.234;
    t.truePeakDBTP = -0.51;
    t.grade = QualityGrade::failed;
    const auto e = TelemetryEventMapper::event(t, kScan);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->scanned_at, "2024-05-01 10:00:07");
    EXPECT_EQ(e->artist, std::optional<std::string>("Artist"));
    EXPECT_EQ(e->title, std::optional<std::string>("Title"));
    EXPECT_FALSE(e->album);
    EXPECT_EQ(e->duration_seconds, std::optional<std::int64_t>(60));
    EXPECT_EQ(e->bpm, std::optional<double>(128.0));
    EXPECT_EQ(e->key, std::optional<std::string>("8A"));
    EXPECT_EQ(e->codec, std::optional<std::string>("FLAC"));
    EXPECT_EQ(e->sample_rate, std::optional<std::int64_t>(44100));
    EXPECT_EQ(e->lufs_integrated, std::optional<double>(-8.234));
    EXPECT_EQ(e->true_peak_db, std::optional<double>(-0.51));
    EXPECT_EQ(e->quality_grade, std::optional<std::string>("F"));
    EXPECT_EQ(e->is_transcode, std::optional<bool>(false));
    // The || asks whether an optional holds a value, not what the value is, so even an empty text
    // in one of these would fail the check.
    EXPECT_FALSE(e->container_kind || e->transcode_reason || e->compatibility);
}

TEST(TelemetryEventMapper, RoundingAndLetters) {
    struct BPM {
        double in, out;
    };
    // 127.96 and 127.94 fall on either side of a rounding step, and 0.05 is the halfway case,
    // which goes up to 0.1.
    for (auto c : {BPM{127.96, 128.0}, BPM{127.94, 127.9}, BPM{0.05, 0.1}}) {
        Track t = tagged("a", "b", 1);
        t.bpm = c.in;
        EXPECT_DOUBLE_EQ(*TelemetryEventMapper::event(t, kScan)->bpm, c.out) << c.in;
    }
    Track t = tagged("a", "b", 59.49);
    t.key = MusicalKey(0, MusicalMode::major);
    t.grade = QualityGrade::unsupported;
    t.transcodeSuspected = true;
    const auto e = TelemetryEventMapper::event(t, kScan);
    EXPECT_EQ(e->duration_seconds, std::optional<std::int64_t>(59));
    EXPECT_EQ(e->key, std::optional<std::string>("8B"));
    EXPECT_EQ(e->quality_grade, std::optional<std::string>("E"));
    EXPECT_EQ(e->is_transcode, std::optional<bool>(true));
    EXPECT_FALSE(TelemetryEventMapper::event(tagged("a", "b", std::nullopt), kScan)->duration_seconds);
}

// A number that is not finite costs only its own field; the event itself is still made.
TEST(TelemetryEventMapper, ValuesThatAreNotFiniteAreLeftOut) {
    Track t = tagged("a", "b", std::numeric_limits<double>::infinity());
    t.bpm = std::numeric_limits<double>::quiet_NaN();
    t.loudnessLUFS = -std::numeric_limits<double>::infinity();
    t.truePeakDBTP = std::numeric_limits<double>::quiet_NaN();
    const auto e = TelemetryEventMapper::event(t, kScan);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->duration_seconds || e->bpm || e->lufs_integrated || e->true_peak_db);
    // This value is finite, so a finiteness test lets it pass. Converting a double beyond the
    // std::int64_t range, about 9.2e18, is undefined in C++, so the range has to be checked before
    // the cast.
    t.duration = 1e300; // does not fit a whole number of seconds
    EXPECT_FALSE(TelemetryEventMapper::event(t, kScan)->duration_seconds);
}

TEST(TelemetryEventMapper, TitleFallsBackToTheFileName) {
    struct Case {
        std::optional<std::string> title;
        std::string path;
        std::optional<std::string> expected;
    };
    // Only the last extension is removed, so Club.Edit.wav keeps its inner dot. A file name that
    // is blank without its extension gives no title at all.
    const Case cases[] = {
        {std::nullopt, "/m/House/01 Warm Up.mp3", "01 Warm Up"},
        {"   ", "/m/House/Club.Edit.wav", "Club.Edit"},
        {std::nullopt, "/m/   .mp3", std::nullopt},
        {std::nullopt, "/m/noext", "noext"},
        {" Real ", "/m/other.mp3", "Real"},
    };
    for (const auto& c : cases) {
        // The artist is set in each case because the file name does not count towards the
        // fingerprint; without it the untitled tracks would give no event to look at.
        const auto e = TelemetryEventMapper::event(tagged("artist", c.title, 1, c.path), kScan);
        ASSERT_TRUE(e) << c.path;
        EXPECT_EQ(e->title, c.expected) << c.path;
    }
}
