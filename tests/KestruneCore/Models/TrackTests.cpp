/*
 * Checks the Track record: its display name, copying under a new id, equality and JSON form. Two
 * builders supply the data, one with only the id, source and fingerprint set, the other with the
 * optional fields and lists filled in. Most tests take the full record, change one thing and
 * compare with the untouched one. Since both builders use fixed values, two calls give equal
 * records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KestruneCore/Models/Track.h"

using namespace KestruneCore;

namespace {

// The default path supplies the file name that the display-name test expects when the title is
// missing.
Track makeTrack(std::string path = "/Music/Set/01 Intro.flac") {
    return Track{.id = *KestruneSupport::UUID::parse("11111111-2222-3333-4444-555555555555"),
                 .sourceID = *KestruneSupport::UUID::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"),
                 .fingerprint = FileFingerprint{std::move(path), 1234,
                                                KestruneSupport::Date::fromMilliseconds(1709647629123)}};
}

// A record with every optional field present and every list non-empty.
Track fullTrack() {
    Track t = makeTrack();
    t.codec = AudioCodec::flac;
    t.sampleRate = 44100;
    t.channels = 2;
    t.bitDepth = 16;
    t.declaredBitrateKbps = 900;
    t.duration = 215.25;
    // Filled by position: title, artist, album, year, genre, BPM, key.
    t.tags = TrackTags{"Song", "Artist", "Album", 2001, "House", 126.0, "8A"};
    t.encoderInfo = EncoderInfo{.vbrMethod = VBRMethod::cbr, .lowpassHz = 20000};
    t.spectralCutoffHz = 21000;
    t.spectralPeakDB = -3.5;
    t.spectralNoiseFloorDB = -90.25;
    t.spectralConfidence = AnalysisConfidence::high;
    t.spectrumPoints = {{100, -20}, {1000, -30.5}};
    t.bpm = 125.999;
    t.bpmConfidence = AnalysisConfidence::medium;
    t.tempoStability = TempoStability::variable;
    t.tempoStddev = 0.75;
    t.tempoCurve = {125.9, 126.1};
    t.key = MusicalKey(9, MusicalMode::minor);
    t.keyConfidence = AnalysisConfidence::low;
    t.keyCorrelation = 0.61;
    t.keyTuningCents = -4.5;
    t.loudnessLUFS = -8.1;
    t.truePeakDBTP = 0.3;
    t.beatOneSeconds = 0.12;
    t.beats = {0.12, 0.596, 1.072};
    t.audioFingerprint = Fingerprint{{1, 2, 3, 4294967295u}, 11025, 120.5, 1};
    t.grade = QualityGrade::good;
    t.transcodeSuspected = true;
    t.skippedAnalyses = {"Audio analysis skipped: note one"};
    t.qualityNotes = {"Audio analysis skipped: note one", "note two"};
    t.failureReason = "none really";
    return t;
}

} // namespace

TEST(Track, DisplayName) {
    struct Row {
        std::optional<std::string> title;
        std::optional<std::string> artist;
        std::optional<double> bpm;
        std::optional<MusicalKey> key;
        std::string expected;
    };
    const MusicalKey aMinor(9, MusicalMode::minor);
    const double inf = std::numeric_limits<double>::infinity();
    // Parts are joined in the order artist, title, BPM, key, and absent or empty ones are dropped.
    // The BPM is rounded, so 127.5 shows as 128 and 0.5 as 1; zero, negative, infinite and NaN
    // values are left out. A title of blanks counts as a title, but with a missing or empty one
    // the file name stands alone, even if the artist, BPM and key are known.
    const Row rows[] = {
        {"Song", "Artist", 127.5, aMinor, "Artist \u2014 Song \u2014 128 \u2014 8A"},
        {"Song", "", 0.0, std::nullopt, "Song"},
        {"Song", std::nullopt, 128.4, std::nullopt, "Song \u2014 128"},
        {"Song", std::nullopt, -5.0, std::nullopt, "Song"},
        {"Song", std::nullopt, 0.5, std::nullopt, "Song \u2014 1"},
        {"Song", std::nullopt, inf, std::nullopt, "Song"},
        {"Song", std::nullopt, std::nan(""), aMinor, "Song \u2014 8A"},
        {"  ", "Artist", std::nullopt, std::nullopt, "Artist \u2014   "},
        {std::nullopt, "Artist", 120.0, aMinor, "01 Intro.flac"},
        {"", "Artist", 120.0, aMinor, "01 Intro.flac"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.expected);
        Track t = makeTrack();
        t.tags.title = r.title;
        t.tags.artist = r.artist;
        t.bpm = r.bpm;
        t.key = r.key;
        EXPECT_EQ(t.displayName(), r.expected);
    }
}

TEST(Track, WithIDChangesOnlyTheID) {
    const Track t = fullTrack();
    EXPECT_EQ(t.withID(t.id), t);
    const KestruneSupport::UUID other = *KestruneSupport::UUID::parse("99999999-2222-3333-4444-555555555555");
    Track changed = t.withID(other);
    EXPECT_EQ(changed.id, other);
    EXPECT_NE(changed, t);
    // Putting the old id back must restore equality, which shows that no other field was changed
    // by the copy.
    changed.id = t.id;
    EXPECT_EQ(changed, t);
}

TEST(Track, Equality) {
    const Track t = fullTrack();
    EXPECT_EQ(t, fullTrack());

    Track nan = t;
    nan.loudnessLUFS = std::nan("");
    EXPECT_NE(nan, nan) << "IEEE equality: NaN never equals itself";

    Track reordered = t;
    // The notes are the same but in another order, and the order counts.
    std::swap(reordered.qualityNotes[0], reordered.qualityNotes[1]);
    EXPECT_NE(reordered, t);

    // Texts compare by canonical equivalence: precomposed and decomposed é are equal.
    Track nfc = t, nfd = t;
    nfc.tags.title = "Caf\u00e9";
    nfd.tags.title = "Cafe\u0301";
    nfc.qualityNotes = {"r\u00e9sum\u00e9"};
    nfd.qualityNotes = {"re\u0301sume\u0301"};
    EXPECT_EQ(nfc, nfd);

    Track differentBeat = t;
    // Adds a billionth of a second to the last beat; doubles are compared exactly, without
    // tolerance.
    differentBeat.beats.back() += 1e-9;
    EXPECT_NE(differentBeat, t);

    Track noFingerprint = t;
    noFingerprint.audioFingerprint.reset();
    EXPECT_NE(noFingerprint, t);

    Track noSkips = t;
    // The skipped analyses take part in equality on their own, even though the quality notes still
    // hold the same text.
    noSkips.skippedAnalyses.clear();
    EXPECT_NE(noSkips, t);
}

TEST(Track, JsonRoundTrip) {
    for (const Track& t : {makeTrack(), fullTrack()}) {
        const KestruneSupport::OrderedJson j = t;
        EXPECT_EQ(j.get<Track>(), t);
        // Goes through text as well, so loss in printing or parsing numbers would show. The
        // reparsed object type does not keep key order, so reading cannot depend on it.
        const KestruneSupport::Json reparsed = KestruneSupport::Json::parse(j.dump());
        EXPECT_EQ(reparsed.get<Track>(), t);
    }
}

TEST(Track, JsonFormOfAMinimalRecord) {
    const KestruneSupport::OrderedJson j = makeTrack();
    // Absent optional fields are left out, while the empty tags and four of the lists are still
    // written. The empty skippedAnalyses list has no key at all.
    EXPECT_EQ(
        j.dump(),
        R"({"id":"11111111-2222-3333-4444-555555555555",)"
        R"("sourceID":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",)"
        R"("fingerprint":{"absolutePath":"/Music/Set/01 Intro.flac","size":1234,"mtime":1709647629.123},)"
        R"("tags":{},"spectrumPoints":[],"tempoCurve":[],"beats":[],)"
        R"("transcodeSuspected":false,"qualityNotes":[]})");
}

TEST(Track, JsonReadingRequiresTheNineKeys) {
    const KestruneSupport::Json full = fullTrack();
    // These are the same nine keys that the minimal record writes. Each is removed from a fresh
    // copy, so each failure comes from one missing key.
    for (const char* key : {"id", "sourceID", "fingerprint", "tags", "spectrumPoints", "tempoCurve", "beats",
                            "transcodeSuspected", "qualityNotes"}) {
        SCOPED_TRACE(key);
        KestruneSupport::Json j = full;
        j.erase(key);
        EXPECT_THROW(j.get<Track>(), DecodingError);
    }
    KestruneSupport::Json nulls = full;
    // For optional fields null means absent, and an unknown key does no harm.
    nulls["bpm"] = nullptr;
    nulls["grade"] = nullptr;
    nulls["unknownKey"] = 1;
    const Track t = nulls.get<Track>();
    EXPECT_FALSE(t.bpm);
    EXPECT_FALSE(t.grade);

    KestruneSupport::Json badGrade = full;
    // A grade that is present must match exactly; a wrong letter case is an error and does not
    // read as no grade.
    badGrade["grade"] = "Good";
    EXPECT_THROW(badGrade.get<Track>(), DecodingError);
    KestruneSupport::Json badID = full;
    badID["id"] = "not-a-uuid";
    EXPECT_THROW(badID.get<Track>(), DecodingError);
}
