/*
 * Pins down the values that pass between an analysed track and the tag writers. A Track becomes a
 * TagWriteRequest of optional fields, and the request turns each field into the exact text of its
 * tag, or into nothing when the value has no usable text. The way back is covered by ReadTags,
 * which lifts typed analysis values out of raw custom fields. The remaining tests fix how errors
 * and receipts compare and how an error spells out its payload. None of this touches an audio
 * file.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "KestruneCore/Services/Tagging/TagWriteModel.h"
#include "KestruneCore/Services/Tagging/TagWriterError.h"

using namespace KestruneCore;

namespace {

// The numbers carry more decimals than a tag shows, so a test can tell whether fromTrack rounds:
// 127.996 must arrive unchanged, not as 128.
Track analysedTrack() {
    Track t;
    t.id = KestruneSupport::UUID::random();
    t.fingerprint.absolutePath = "/music/a.flac";
    t.bpm = 127.996;
    t.key = MusicalKey(9, MusicalMode::minor);
    t.loudnessLUFS = -8.456;
    t.truePeakDBTP = -0.1;
    t.grade = QualityGrade::good;
    t.transcodeSuspected = false;
    return t;
}

TEST(TagWriteRequest, FromTrackCarriesTheAnalysisOnly) {
    const TagWriteRequest r = TagWriteRequest::fromTrack(analysedTrack());
    EXPECT_EQ(r.bpm, 127.996); // rounding is the writers' business
    EXPECT_EQ(r.camelotKey, "8A");
    EXPECT_EQ(r.musicalKey, "Am");
    EXPECT_EQ(r.lufsIntegrated, -8.456);
    EXPECT_EQ(r.qualityGrade, "B");
    EXPECT_EQ(r.transcodeSuspected, false);
    EXPECT_FALSE(r.title || r.artist || r.album || r.year || r.genre);

    // A default Track still hands over transcodeSuspected as a present false, so a request made by
    // fromTrack counts as having a field even when key, grade and loudness are absent.
    Track bare;
    const TagWriteRequest minimal = TagWriteRequest::fromTrack(bare);
    EXPECT_EQ(minimal.transcodeSuspected, false);
    EXPECT_TRUE(minimal.hasAnyField());
    EXPECT_FALSE(minimal.camelotKey || minimal.qualityGrade || minimal.lufsIntegrated);
}

TEST(TagWriteRequest, HasAnyFieldCountsPresenceNotContent) {
    EXPECT_FALSE(TagWriteRequest{}.hasAnyField());
    EXPECT_TRUE(TagWriteRequest{.title = ""}.hasAnyField());
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // between "x" and "y", since braces do not protect commas.
    EXPECT_TRUE((TagWriteRequest{.customFields = {{"x", "y"}}}.hasAnyField()));
}

TEST(TagWriteRequest, GradeLetters) {
    const std::pair<QualityGrade, const char*> table[] = {
        {QualityGrade::excellent, "A"}, {QualityGrade::good, "B"},        {QualityGrade::acceptable, "C"},
        {QualityGrade::poor, "D"},      {QualityGrade::unsupported, "E"}, {QualityGrade::failed, "F"}};
    for (auto [grade, letter] : table)
        EXPECT_EQ(TagWriteRequest::gradeLetter(grade), letter);
}

TEST(TagWriteRequest, TextsAreTheTagValues) {
    // An absent text means the request proposes nothing for that field, which differs from an
    // empty text: the title "" is a real value to write.
    struct Case {
        TagWriteRequest request;
        TagField field;
        std::optional<std::string> text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Whole numbers round at the half, so 127.5 gives 128 while 127.49 gives 127. Loudness and
    // peak have two fixed decimals, so 128.0 becomes 128.00.
    const Case cases[] = {
        {{.bpm = 127.5}, TagField::bpm, "128"},
        {{.bpm = 127.49}, TagField::bpm, "127"},
        {{.bpm = -0.5}, TagField::bpm, "-1"}, // halves away from zero
        {{.bpm = std::nan("")}, TagField::bpm, std::nullopt},
        {{.bpm = inf}, TagField::bpm, std::nullopt},
        {{.bpm = 1e19}, TagField::bpm, std::nullopt}, // no 64-bit whole number
        {{.year = 0}, TagField::year, "0"},
        {{.lufsIntegrated = -8.456}, TagField::lufsIntegrated, "-8.46"},
        {{.lufsIntegrated = -inf}, TagField::lufsIntegrated, std::nullopt},
        {{.truePeakDB = 128.0}, TagField::truePeakDB, "128.00"},
        {{.transcodeSuspected = false}, TagField::transcodeSuspected, "false"},
        {{.title = ""}, TagField::title, ""},
    };
    for (const auto& c : cases) {
        // text and proposes must agree, or a field could be announced as a change and then have
        // nothing to write.
        EXPECT_EQ(c.request.text(c.field), c.text) << tagFieldName(c.field);
        EXPECT_EQ(c.request.proposes(c.field), c.text.has_value()) << tagFieldName(c.field);
    }
}

TEST(TagWriteRequest, NumbersKeepTheirFullStopUnderACommaLocale) {
    // setlocale returns null when the system lacks the locale. Skipping then is needed because the
    // rest would run under a full-stop locale and prove nothing.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed";
    const auto text = TagWriteRequest{.lufsIntegrated = -8.456}.text(TagField::lufsIntegrated);
    // The locale belongs to the whole process, so it is put back before the check and later tests
    // do not inherit the decimal comma.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(text, "-8.46");
}

TEST(ReadTags, AnalysisValuesComeFromCustomFieldsInAnyCase) {
    ReadTags t;
    t.customFields = {{"lufs_integrated", "-9.10"},
                      {"True_Peak_DB", "loud"},
                      {"VELMORA_GRADE", "C"},
                      {"velmora_transcode_suspected", "TRUE"}};
    // The typed members stay empty until this call; filling customFields alone does not set them.
    t.takeAnalysisValuesFromCustomFields();
    EXPECT_EQ(t.lufsIntegrated, -9.1);
    EXPECT_FALSE(t.truePeakDB); // not a number: no value of that field
    EXPECT_EQ(t.qualityGrade, "C");
    EXPECT_EQ(t.transcodeSuspected, true);
    EXPECT_EQ(t.customValue("CAMELOT"), std::nullopt);
}

TEST(TagWriterError, DescriptionIsTheCaseWithItsPayload) {
    EXPECT_STREQ(TagWriterError::unsupportedFormat("wav").what(), R"(unsupportedFormat(extension: "wav"))");
    EXPECT_EQ(TagWriterError::audioDataAltered("/a \"b\"\\", "x", "y").description(),
              R"(audioDataAltered(path: "/a \"b\"\\", preSHA: "x", postSHA: "y"))");
    EXPECT_EQ(TagWriterError::writeFailure("/p", "no fields to write after policy").code(), 3);
    EXPECT_EQ(TagWriterError::backupFailure("x"), TagWriterError::backupFailure("x"));
    EXPECT_NE(TagWriterError::backupFailure("x"), TagWriterError::backupFailure("y"));
}

TEST(TagWriteReceipt, ReceiptsDifferingInTimeDiffer) {
    TagWriteReceipt a{KestruneSupport::UUID::random(),
                      "/a.mp3",
                      KestruneSupport::Date::fromMilliseconds(1),
                      {"bpm"},
                      "/b.bak",
                      "x",
                      "x"};
    // The copy differs in writtenAt alone, by one millisecond, so the comparison must take in the
    // time as well as the id and paths.
    TagWriteReceipt b = a;
    b.writtenAt = KestruneSupport::Date::fromMilliseconds(2);
    EXPECT_NE(a, b);
}

} // namespace
