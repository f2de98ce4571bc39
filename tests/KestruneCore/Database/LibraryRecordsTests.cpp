/*
 * Checks how library values become database rows and come back: dates and identifiers as text,
 * lists as JSON, fingerprints as run-length blobs. Records are built from domain objects and their
 * fields compared with the expected column values. For the codec and the encoder info, an absent
 * value must give an empty column while a present but blank one is still stored, so the two stay
 * distinguishable. Unusable text in a source row yields a fallback instead of an error, and
 * generated SQL is compared literally.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Database/LibraryRecords.h"
#include "KestruneCore/Database/Record.h"
#include "KestruneCore/Database/HashRLE.h"
#include "tests/support/DatabaseTestSupport.h"

using namespace KestruneCore;

namespace {

// 1709647629123 ms after the 1970 epoch is 2024-03-05T14:07:09.123 UTC, the text expected below;
// the non-zero milliseconds would expose a loss of precision.
const KestruneSupport::Date kNow = KestruneSupport::Date::fromMilliseconds(1709647629123);

TEST(LibraryRecords, DatesAreISOTextWithMillisecondsAndOnlyThatShapeParses) {
    EXPECT_EQ(libraryDateText(kNow), "2024-03-05T14:07:09.123Z");
    EXPECT_EQ(parseLibraryDate("2024-03-05T14:07:09.123Z"), kNow);
    EXPECT_FALSE(parseLibraryDate("2024-03-05T14:07:09Z"));
    EXPECT_FALSE(parseLibraryDate("2024-03-05 14:07:09.123"));
    EXPECT_FALSE(parseLibraryDate(""));
}

TEST(LibraryRecords, IdentifiersParseLikeUUIDParse) {
    for (int i = 0; i < 100; ++i) {
        const KestruneSupport::UUID id = KestruneSupport::UUID::random();
        EXPECT_EQ(parseIdentifier(id.uuidString()), id);
        EXPECT_EQ(parseIdentifier(id.lowercaseString()), id);
    }
    // The samples are an empty text, 35 and 37 characters, an underscore for a hyphen, the non-hex
    // digit G, and braces; parseIdentifier must refuse them just as UUID::parse does.
    for (const char* bad :
         {"", "6F1C2D5E-0000-4000-8000-00000000000", "6F1C2D5E-0000-4000-8000-0000000000001",
          "6F1C2D5E_0000-4000-8000-000000000001", "6F1C2D5G-0000-4000-8000-000000000001",
          "{6F1C2D5E-0000-4000-8000-000000000001}"}) {
        EXPECT_FALSE(parseIdentifier(bad)) << bad;
        EXPECT_EQ(parseIdentifier(bad).has_value(), KestruneSupport::UUID::parse(bad).has_value()) << bad;
    }
    // Unusable text gets a fresh random identifier on each call, so two bad values do not end up
    // sharing one.
    EXPECT_NE(identifierOrRandom("x"), identifierOrRandom("x"));
}

TEST(LibraryRecords, MetadataOfAFullTrackFollowsTheColumnMapping) {
    Track t = VelmoraTest::fullTrack(KestruneSupport::UUID::random(), "/m/a.mp3");
    MetadataRecord r("ID", t, kNow);
    EXPECT_EQ(r.analyzer_version, 2);
    EXPECT_EQ(r.codec, "mp3");
    EXPECT_EQ(r.extracted_at, "2024-03-05T14:07:09.123Z");
    EXPECT_EQ(r.key_root, 9);
    EXPECT_EQ(r.key_mode, "minor");
    EXPECT_EQ(r.key_analyzer_version, 2);
    EXPECT_EQ(r.spectral_analyzer_version, 1);
    EXPECT_EQ(r.bpm_analyzer_version, 2);
    EXPECT_EQ(r.encoder_vbr_method, 4);
    EXPECT_EQ(r.aac_profile, "heV2");
    EXPECT_EQ(r.tempo_stability, "shifting");
    EXPECT_EQ(r.transcode_suspected, 1);
    EXPECT_EQ(r.grade, "good");
    ASSERT_TRUE(r.quality_notes_json);
    EXPECT_EQ(KestruneSupport::Json::parse(*r.quality_notes_json), KestruneSupport::Json(t.qualityNotes));
    ASSERT_TRUE(r.beats_json);
    EXPECT_EQ(KestruneSupport::Json::parse(*r.beats_json).get<std::vector<double>>(), t.beats);
    // encode() must yield one value per column. The migrated metadata table has 49 columns too, so
    // a column added there has to be added to the record as well.
    EXPECT_EQ(r.encode().size(), MetadataRecord::columns().size());
    EXPECT_EQ(MetadataRecord::columns().size(), 49u);
    // The display spectrum is stored exactly, point by point.
    t.spectrumPoints = {{20.0, -3.5}, {19000.25, -71.0}};
    const MetadataRecord withSpectrum("ID", t, kNow);
    ASSERT_TRUE(withSpectrum.spectrum_points);
    EXPECT_EQ(spectrumFromBlob(*withSpectrum.spectrum_points), t.spectrumPoints);
}

TEST(LibraryRecords, MetadataOfASparseTrackLeavesColumnsEmpty) {
    Track t = VelmoraTest::bareTrack(KestruneSupport::UUID::random(), "/m/a.mp3");
    t.codec = AudioCodec::unknown;
    t.spectralPeakDB = -1.0;
    t.encoderInfo = EncoderInfo{};
    t.beats = {};
    t.qualityNotes = {};
    MetadataRecord r("ID", t, kNow);
    EXPECT_EQ(r.codec, "unknown");
    EXPECT_FALSE(r.beats_json);
    EXPECT_FALSE(r.quality_notes_json);
    EXPECT_EQ(r.transcode_suspected, 0);
    EXPECT_FALSE(r.key_root);
    EXPECT_FALSE(r.key_mode);
    EXPECT_FALSE(r.key_analyzer_version);
    EXPECT_EQ(r.spectral_peak_db, -1.0);
    // A spectral peak on its own does not fill the version column.
    EXPECT_FALSE(r.spectral_analyzer_version);
    // A blank EncoderInfo stores method 0 but leaves its text and lowpass empty; with no
    // EncoderInfo at all, checked below, the method is empty too.
    EXPECT_EQ(r.encoder_vbr_method, 0);
    EXPECT_FALSE(r.encoder_string);
    EXPECT_FALSE(r.encoder_lowpass_hz);
    EXPECT_FALSE(r.aac_profile);

    t.encoderInfo.reset();
    t.codec.reset();
    MetadataRecord none("ID", t, kNow);
    EXPECT_FALSE(none.encoder_vbr_method);
    EXPECT_FALSE(none.codec);
}

TEST(LibraryRecords, ListsThatCannotBeJSONAreStoredAsNull) {
    // JSON has no NaN, and the bytes ff fe are not valid UTF-8. One such element empties the whole
    // list column, not just its own entry.
    EXPECT_FALSE(beatsJSONText({1.0, std::numeric_limits<double>::quiet_NaN()}));
    EXPECT_FALSE(qualityNotesJSONText({"ok", std::string("\xff\xfe")}));
    EXPECT_EQ(qualityNotesJSONText({"a"}), "[\"a\"]");
}

TEST(LibraryRecords, FingerprintRecordEncodesRunsAndBucket) {
    Fingerprint f{{4294901760u, 4294901760u, 7u}, 11025, 120.5, 1};
    FingerprintRecord r("ID", f, kNow);
    // 4294901760 is 0xFFFF0000, whose upper 16 bits are 65535; a bucket taken from the 7 would be
    // 0. The three hashes form two runs, hence 2 × 6 = 12 bytes.
    EXPECT_EQ(r.hash_bucket, 65535);
    EXPECT_EQ(r.hash_count, 3);
    EXPECT_EQ(r.hash_data, HashRLE::encode(f.hashes));
    EXPECT_EQ(r.hash_data.size(), 12u);
    EXPECT_EQ(FingerprintRecord("ID", Fingerprint{}, kNow).hash_bucket, 0);
}

TEST(LibraryRecords, SourceRecordRoundTripsAndFallsBackOnUnusableText) {
    Source s = VelmoraTest::makeSource(SourceKind::duplicateSource);
    s.lastScanAt = KestruneSupport::Date::fromMilliseconds(1709647630000);
    SourceRecord r(s);
    EXPECT_EQ(r.kind, "duplicateSource");
    EXPECT_EQ(r.toDomain(), s);

    SourceRecord odd = r;
    odd.kind = "Source";
    // Without milliseconds this does not parse, so addedAt falls back to the current time;
    // "before" is read ahead of the conversion to serve as its lower bound.
    odd.added_at = "2024-03-05T14:07:09Z";
    odd.last_scan_at = "yesterday";
    odd.id = "not-a-uuid";
    const KestruneSupport::Date before = KestruneSupport::Date::now();
    Source back = odd.toDomain();
    EXPECT_EQ(back.kind, SourceKind::source);
    EXPECT_GE(back.addedAt, before);
    EXPECT_FALSE(back.lastScanAt);
    // The bad id is replaced at each conversion, so converting the same record twice gives two
    // different sources.
    EXPECT_NE(back.id, odd.toDomain().id);
}

TEST(LibraryRecords, SaveUpdatesOnlyTheRecordsColumns) {
    // Saving over an existing row keeps the columns the record does not have.
    EXPECT_EQ(RecordSQL::update("track", TrackRecord::columns()),
              "UPDATE track SET source_id = ?, abs_path = ?, file_size = ?, mtime = ?, last_seen_at = ?, "
              "status = ? WHERE id = ?");
    EXPECT_EQ(RecordSQL::insert("name_key", NameKeyRecord::columns()),
              "INSERT INTO name_key (track_id, normalized) VALUES (?, ?)");
}

} // namespace
