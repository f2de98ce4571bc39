/*
 * Runs the validator over hand-built file records and compares the issues it returns, mostly as
 * rendered text. The tests start from a record that raises no issue and add only the values under
 * test, so whatever is reported comes from those values. The order of the issues is part of what
 * is checked: they follow the order of the rules, then the order of the chapters.
 */
#include <gtest/gtest.h>

#include "DurudEzovoz/Validator/AudioValidator.h"

using namespace DurudEzovoz;

namespace {
// The baseline record: a title is all it takes for the default rules to report nothing.
AudioFileInfo titled() {
    AudioFileInfo info;
    info.metadata.title = "Song";
    return info;
}
// Keeps the order of the issues, so one comparison covers severity, text, location and rule order
// together.
std::vector<std::string> descriptions(const ValidationResult& r) {
    std::vector<std::string> out;
    for (const auto& i : r.issues)
        out.push_back(i.description());
    return out;
}
} // namespace

TEST(ValidatorTest, CleanInfoIsValidAndMissingTitleIsOnlyAWarning) {
    AudioValidator v;
    EXPECT_TRUE(v.validate(titled()).issues.empty());
    auto r = v.validate(AudioFileInfo{});
    // Only errors make a result invalid; the title warning does not.
    EXPECT_TRUE(r.isValid());
    EXPECT_EQ(descriptions(r),
              std::vector<std::string>{"[WARNING] Audio file has no title. (metadata.title)"});
    // An empty rule list means no checks at all, not a return to the defaults: the same untitled
    // record now gives no warning.
    EXPECT_TRUE(AudioValidator(std::vector<std::shared_ptr<const ValidationRule>>{})
                    .validate(AudioFileInfo{})
                    .issues.empty());
    EXPECT_EQ(AudioValidator::defaultRules().size(), 10u);
    // Callers can see the order of the default rules, so adding or moving one changes this index
    // and the order expected in the next test.
    EXPECT_EQ(AudioValidator::defaultRules()[3]->name(), "Chapter Bounds");
}

TEST(ValidatorTest, ChapterRulesReportInRuleOrder) {
    AudioFileInfo info = titled();
    info.duration = AudioTimestamp(300);
    // Ends at 60.5 while B starts at 60, which is an overlap; B in turn ends at 70, after the next
    // start of 60.
    info.chapters.append(Chapter(AudioTimestamp(0), "A", AudioTimestamp(60.5)));
    info.chapters.append(Chapter(AudioTimestamp(60), "B", AudioTimestamp(70)));
    // Starts together with B, and a start must be strictly later than the one before. The title
    // holds only blanks, which counts as empty.
    info.chapters.append(Chapter(AudioTimestamp(60), " \n"));
    info.chapters.append(Chapter(AudioTimestamp(300.001), "D"));
    // Exactly at the duration is still within bounds, so E is reported only for starting before D.
    info.chapters.append(Chapter(AudioTimestamp(300), "E"));
    info.metadata.year = 1899;
    info.metadata.language = "e1g";
    info.metadata.rating = 0;
    // Stating the format lets bytes that are no image get into the record; without it the
    // constructor would throw before the validator ran.
    info.metadata.artwork = Artwork({1, 2, 3}, ArtworkFormat::png);
    auto r = AudioValidator().validate(info);
    EXPECT_FALSE(r.isValid());
    // Grouped by rule, not by chapter: order, overlap, titles and bounds, then artwork, year,
    // language and rating. The errors number 2 + 2 + 1 + 1 for chapters plus artwork and language,
    // which makes 8; year and rating are the two warnings.
    EXPECT_EQ(
        descriptions(r),
        (std::vector<std::string>{
            "[ERROR] Chapter \" \n\" start (00:01:00.000) is not after previous chapter \"B\" start "
            "(00:01:00.000). (chapter[2])",
            "[ERROR] Chapter \"E\" start (00:05:00.000) is not after previous chapter \"D\" start "
            "(00:05:00.001). (chapter[4])",
            "[ERROR] Chapter \"A\" end (00:01:00.500) overlaps with next chapter \"B\" start (00:01:00.000). "
            "(chapter[0])",
            "[ERROR] Chapter \"B\" end (00:01:10.000) overlaps with next chapter \" \n\" start "
            "(00:01:00.000). "
            "(chapter[1])",
            "[ERROR] Chapter title is empty or whitespace-only. (chapter[2])",
            "[ERROR] Chapter \"D\" start (00:05:00.001) exceeds audio duration (00:05:00.000). (chapter[3])",
            "[ERROR] Artwork data is not a recognized format (JPEG or PNG). (metadata.artwork)",
            "[WARNING] Year 1899 is outside the expected range (1900-2100). (metadata.year)",
            "[ERROR] Language code \"e1g\" is not a valid ISO 639-2 3-letter code. (metadata.language)",
            "[WARNING] Rating is 0 (unrated in ID3v2 POPM). Consider using nil for no rating. "
            "(metadata.rating)"}));
    EXPECT_EQ(r.errors().size(), 8u);
    EXPECT_EQ(r.warnings().size(), 2u);
}

TEST(ValidatorTest, LanguageYearAndArtworkBoundaries) {
    AudioValidator v;
    // The last code is three Cyrillic letters in six bytes, so length is counted in characters.
    // Letters of either case and other scripts pass; the code is not looked up in a list.
    for (const char* ok : {"eng", "ENG", "\xD1\x80\xD1\x83\xD1\x81"}) {
        AudioFileInfo info = titled();
        info.metadata.language = ok;
        EXPECT_TRUE(v.validate(info).issues.empty()) << ok;
    }
    for (const char* bad : {"en", "engl", "e1g", ""}) {
        AudioFileInfo info = titled();
        info.metadata.language = bad;
        EXPECT_FALSE(v.validate(info).isValid()) << bad;
    }
    // Both ends of the year range are included.
    for (std::int64_t y : {1900, 2100}) {
        AudioFileInfo info = titled();
        info.metadata.year = y;
        EXPECT_TRUE(v.validate(info).issues.empty());
    }
    AudioFileInfo info = titled();
    // JPEG bytes under a PNG label pass, because the rule asks whether the bytes are a known
    // image, not whether they match the label.
    info.metadata.artwork = Artwork({0xFF, 0xD8, 0xFF, 0xE0}, ArtworkFormat::png);
    info.metadata.rating = 1;
    // An end equal to the next start touches but does not overlap.
    info.chapters.append(Chapter(AudioTimestamp(0), "A", AudioTimestamp(60)));
    info.chapters.append(Chapter(AudioTimestamp(60), "B"));
    EXPECT_TRUE(v.validate(info).issues.empty());
}
