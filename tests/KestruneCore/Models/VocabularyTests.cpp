// Closed vocabularies: raw values, display names, derived properties and their JSON forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "KestruneCore/Models/AnalysisConfidence.h"
#include "KestruneCore/Models/AudioCodec.h"
#include "KestruneCore/Models/BPMResult.h"
#include "KestruneCore/Models/EncoderInfo.h"
#include "KestruneCore/Models/MusicalKey.h"
#include "KestruneCore/Models/QualityGrade.h"
#include "KestruneCore/Models/Source.h"

using namespace KestruneCore;
using KestruneSupport::Json;

// Each row is checked in both directions, as plain text and as JSON, so a codec's raw name must
// survive a round trip. These names are what the JSON holds, so changing one would make existing
// data unreadable.
TEST(AudioCodec, RawValuesDisplayNamesAndLosslessness) {
    struct Row {
        AudioCodec codec;
        const char* raw;
        const char* display;
        bool lossless;
    };
    const Row rows[] = {
        {AudioCodec::mp3, "mp3", "MP3", false},    {AudioCodec::aac, "aac", "AAC", false},
        {AudioCodec::alac, "alac", "ALAC", true},  {AudioCodec::flac, "flac", "FLAC", true},
        {AudioCodec::wav, "wav", "WAV", true},     {AudioCodec::aiff, "aiff", "AIFF", true},
        {AudioCodec::opus, "opus", "Opus", false}, {AudioCodec::vorbis, "vorbis", "Vorbis", false},
        {AudioCodec::wma, "wma", "WMA", false},    {AudioCodec::unknown, "unknown", "Unknown", false},
    };
    // The loop pairs rows with kAllAudioCodecs by index. Stopping here when the counts differ
    // catches a codec added without a row and keeps the index in range.
    ASSERT_EQ(std::size(rows), kAllAudioCodecs.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(kAllAudioCodecs[i], r.codec) << "allCases keeps declaration order";
        EXPECT_EQ(toString(r.codec), r.raw);
        EXPECT_EQ(audioCodecFromString(r.raw), r.codec);
        EXPECT_EQ(displayName(r.codec), r.display);
        EXPECT_EQ(isLossless(r.codec), r.lossless);
        EXPECT_EQ(Json(r.codec), Json(r.raw));
        EXPECT_EQ(Json(r.raw).get<AudioCodec>(), r.codec);
    }
    // Raw names are matched by exact case, so the display name MP3 is not accepted. The text
    // lookup reports this with an empty optional, while JSON decoding throws.
    EXPECT_EQ(audioCodecFromString("MP3"), std::nullopt);
    EXPECT_EQ(audioCodecFromString(""), std::nullopt);
    EXPECT_THROW(Json("MP3").get<AudioCodec>(), DecodingError);
    EXPECT_THROW(Json(3).get<AudioCodec>(), DecodingError);
}

// One format code answers two questions: which codec it is and, for AAC, which profile. The codes
// of the other codecs must leave the profile empty.
TEST(AudioCodec, FormatCodes) {
    struct Row {
        std::uint32_t code;
        AudioCodec codec;
        std::optional<AACProfile> profile;
    };
    // Five codes share the codec aac and differ only in profile. The code 0x61616300 has the same
    // first three bytes as they do but still maps to unknown, so the whole 32-bit value has to
    // match, not a prefix.
    const Row rows[] = {
        {0x2E6D7033, AudioCodec::mp3, std::nullopt},     {0x61616320, AudioCodec::aac, AACProfile::lc},
        {0x61616368, AudioCodec::aac, AACProfile::he},   {0x61616370, AudioCodec::aac, AACProfile::heV2},
        {0x6161636C, AudioCodec::aac, AACProfile::ld},   {0x61616365, AudioCodec::aac, AACProfile::eld},
        {0x616C6163, AudioCodec::alac, std::nullopt},    {0x666C6163, AudioCodec::flac, std::nullopt},
        {0x6C70636D, AudioCodec::wav, std::nullopt},     {0x6F707573, AudioCodec::opus, std::nullopt},
        {0, AudioCodec::unknown, std::nullopt},          {0x61616300, AudioCodec::unknown, std::nullopt},
        {0xFFFFFFFF, AudioCodec::unknown, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(audioCodecFromFormatID(r.code), r.codec);
        EXPECT_EQ(aacProfileFromFormatID(r.code), r.profile);
    }
}

TEST(AudioCodec, FileExtensions) {
    struct Row {
        const char* ext;
        AudioCodec codec;
    };
    // Letter case is ignored, but nothing else is forgiven: a leading dot or a space on either
    // side gives unknown, so callers must pass the bare extension. An m4a file can also hold ALAC;
    // the extension alone cannot tell, and the answer is aac. Near misses such as aifc and m4b are
    // not accepted either.
    const Row rows[] = {
        {"mp3", AudioCodec::mp3},      {"MP3", AudioCodec::mp3},      {"Mp3", AudioCodec::mp3},
        {"m4a", AudioCodec::aac},      {"aac", AudioCodec::aac},      {"flac", AudioCodec::flac},
        {"wav", AudioCodec::wav},      {"WAVE", AudioCodec::wav},     {"aif", AudioCodec::aiff},
        {"aiff", AudioCodec::aiff},    {"ogg", AudioCodec::vorbis},   {"oga", AudioCodec::vorbis},
        {"opus", AudioCodec::opus},    {"wma", AudioCodec::wma},      {".mp3", AudioCodec::unknown},
        {"", AudioCodec::unknown},     {"aifc", AudioCodec::unknown}, {"alac", AudioCodec::unknown},
        {" mp3", AudioCodec::unknown}, {"mp3 ", AudioCodec::unknown}, {"m4b", AudioCodec::unknown},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ext);
        EXPECT_EQ(audioCodecFromFileExtension(r.ext), r.codec);
    }
}

TEST(ContainerKind, RawValues) {
    const char* raws[] = {"mp3", "mp4", "wav", "aiff", "flac", "ogg", "unknown"};
    // raws has to list the kinds in the order of kAllContainerKinds, as the loop matches them by
    // position. The count check also keeps raws[i] inside the array.
    ASSERT_EQ(std::size(raws), kAllContainerKinds.size());
    for (std::size_t i = 0; i < kAllContainerKinds.size(); ++i) {
        EXPECT_EQ(toString(kAllContainerKinds[i]), raws[i]);
        EXPECT_EQ(containerKindFromString(raws[i]), kAllContainerKinds[i]);
        EXPECT_EQ(Json(raws[i]).get<ContainerKind>(), kAllContainerKinds[i]);
    }
    // An extension is not a container name: m4a is rejected, although mp4 is a valid kind.
    EXPECT_EQ(containerKindFromString("m4a"), std::nullopt);
    EXPECT_EQ(containerKindFromString("MP4"), std::nullopt);
}

TEST(VBRMethod, RawValuesNamesAndVariability) {
    struct Row {
        std::int64_t raw;
        VBRMethod method;
        const char* display;
        bool variable;
    };
    // The raw numbers have a gap between 5 and 8, so a method cannot be found by its position in
    // the list. Average bit rate counts as variable, in one pass or two, while two-pass CBR does
    // not, and unknown is treated as not variable.
    const Row rows[] = {
        {0, VBRMethod::unknown, "Unknown", false},
        {1, VBRMethod::cbr, "CBR", false},
        {2, VBRMethod::abr, "ABR", true},
        {3, VBRMethod::vbrRH, "VBR (rh)", true},
        {4, VBRMethod::vbrMTRH, "VBR (mtrh)", true},
        {5, VBRMethod::vbrMT, "VBR (mt)", true},
        {8, VBRMethod::cbr2Pass, "CBR 2-pass", false},
        {9, VBRMethod::abr2Pass, "ABR 2-pass", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.display);
        EXPECT_EQ(rawValue(r.method), r.raw);
        EXPECT_EQ(vbrMethodFromRawValue(r.raw), r.method);
        EXPECT_EQ(displayName(r.method), r.display);
        EXPECT_EQ(isVariable(r.method), r.variable);
        // This enum is stored in JSON as its number, unlike the codecs, which are stored by name.
        EXPECT_EQ(Json(r.method), Json(r.raw));
    }
    // Tries both sides of the valid range and the gap inside it; such values give an empty
    // optional instead of falling back to unknown.
    for (std::int64_t bad : {-1, 6, 7, 10, 15, 255})
        EXPECT_EQ(vbrMethodFromRawValue(bad), std::nullopt) << bad;
}

TEST(AACProfile, RawValuesNamesAndSBR) {
    struct Row {
        AACProfile profile;
        const char* raw;
        const char* display;
        bool sbr;
    };
    // Only he and heV2 report SBR. The raw names are short case names, while the display names
    // carry the full wording.
    const Row rows[] = {
        {AACProfile::lc, "lc", "AAC-LC", false},
        {AACProfile::he, "he", "HE-AAC v1 (SBR)", true},
        {AACProfile::heV2, "heV2", "HE-AAC v2 (SBR+PS)", true},
        {AACProfile::ld, "ld", "AAC-LD", false},
        {AACProfile::eld, "eld", "AAC-ELD", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(toString(r.profile), r.raw);
        EXPECT_EQ(aacProfileFromString(r.raw), r.profile);
        EXPECT_EQ(displayName(r.profile), r.display);
        EXPECT_EQ(usesSBR(r.profile), r.sbr);
    }
    EXPECT_EQ(aacProfileFromString("HE"), std::nullopt);
    // The capital V in heV2 is significant, so the all-lowercase spelling is no match.
    EXPECT_EQ(aacProfileFromString("hev2"), std::nullopt);
}

TEST(QualityGrade, TableAndOrdering) {
    struct Row {
        QualityGrade grade;
        const char* raw;
        const char* display;
        const char* stars;
        int rank;
    };
    // For the grades that show filled stars, their number equals the rank: 5, 4, 3 and 1. Rank 2
    // belongs to unsupported, which shows a dash instead, so an unsupported file sorts above a
    // poor one even though it is declared after it. Sort by rank, not by declaration order.
    const Row rows[] = {
        {QualityGrade::excellent, "excellent", "Excellent", "\u2605\u2605\u2605\u2605\u2605", 5},
        {QualityGrade::good, "good", "Good", "\u2605\u2605\u2605\u2605\u2606", 4},
        {QualityGrade::acceptable, "acceptable", "Acceptable", "\u2605\u2605\u2605\u2606\u2606", 3},
        {QualityGrade::poor, "poor", "Poor", "\u2605\u2606\u2606\u2606\u2606", 1},
        {QualityGrade::unsupported, "unsupported", "Unsupported", "\u2014", 2},
        {QualityGrade::failed, "failed", "Failed", "\u2717", 0},
    };
    ASSERT_EQ(std::size(rows), kAllQualityGrades.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(kAllQualityGrades[i], r.grade);
        EXPECT_EQ(toString(r.grade), r.raw);
        EXPECT_EQ(qualityGradeFromString(r.raw), r.grade);
        EXPECT_EQ(displayName(r.grade), r.display);
        EXPECT_EQ(stars(r.grade), r.stars);
        EXPECT_EQ(sortRank(r.grade), r.rank);
    }
    EXPECT_EQ(qualityGradeFromString("Excellent"), std::nullopt);

    std::vector<QualityGrade> sorted(kAllQualityGrades.begin(), kAllQualityGrades.end());
    // Sorts from best to worst. std::sort does not keep the order of equal elements, but the ranks
    // all differ, so just one result is possible.
    std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return sortRank(a) > sortRank(b); });
    EXPECT_EQ(sorted, (std::vector<QualityGrade>{QualityGrade::excellent, QualityGrade::good,
                                                 QualityGrade::acceptable, QualityGrade::unsupported,
                                                 QualityGrade::poor, QualityGrade::failed}));
    EXPECT_THROW(Json("Poor").get<QualityGrade>(), DecodingError);
}

TEST(GradingSettings, DefaultsAndStrictDecoding) {
    const auto& d = GradingSettings::defaultSettings();
    EXPECT_EQ(d, (GradingSettings{256, 44100, 16, false}));

    // The ordered JSON type is used because the next check compares the dumped text, where the
    // sequence of the keys counts.
    const KestruneSupport::OrderedJson encoded = d;
    EXPECT_EQ(
        encoded.dump(),
        R"({"lossyFloorKbps":256,"losslessMinSampleRate":44100,"losslessMinBitDepth":16,"fingerprintEnabled":false})");
    EXPECT_EQ(encoded.get<GradingSettings>(), d);

    auto missing =
        Json::parse(R"({"lossyFloorKbps":256,"losslessMinSampleRate":44100,"losslessMinBitDepth":16})");
    // A missing key is an error even though fingerprintEnabled has a default; defaults do not fill
    // gaps while decoding.
    EXPECT_THROW(missing.get<GradingSettings>(), DecodingError);
    auto wrongType = Json::parse(
        R"({"lossyFloorKbps":"256","losslessMinSampleRate":44100,"losslessMinBitDepth":16,"fingerprintEnabled":false})");
    // A number written as text is not converted.
    EXPECT_THROW(wrongType.get<GradingSettings>(), DecodingError);
    auto fractional = Json::parse(
        R"({"lossyFloorKbps":256.5,"losslessMinSampleRate":44100,"losslessMinBitDepth":16,"fingerprintEnabled":false})");
    // 256.5 is refused instead of being cut down to 256.
    EXPECT_THROW(fractional.get<GradingSettings>(), DecodingError);
    auto extra = Json::parse(
        R"({"lossyFloorKbps":320,"losslessMinSampleRate":48000,"losslessMinBitDepth":24,"fingerprintEnabled":true,"x":1})");
    // Unknown keys are ignored, so strictness covers only the known fields. Each value here
    // differs from its default, so a field that was silently left at the default would show.
    EXPECT_EQ(extra.get<GradingSettings>(), (GradingSettings{320, 48000, 24, true}));
}

TEST(SmallVocabularies, ConfidenceStabilityModeAndSourceKind) {
    EXPECT_EQ(analysisConfidenceFromString("high"), AnalysisConfidence::high);
    EXPECT_EQ(analysisConfidenceFromString("High"), std::nullopt);
    EXPECT_EQ(displayName(AnalysisConfidence::medium), "Medium");
    EXPECT_EQ(toString(AnalysisConfidence::low), "low");

    EXPECT_EQ(tempoStabilityFromString("shifting"), TempoStability::shifting);
    EXPECT_EQ(tempoStabilityFromString("Stable"), std::nullopt);
    EXPECT_EQ(displayName(TempoStability::shifting), "Shifting");
    EXPECT_EQ(displayName(TempoStability::variable), "Variable");
    EXPECT_EQ(tempoStabilityFromString("beatless"), TempoStability::beatless);
    // This display name is a phrase of its own, so it cannot be derived by capitalising the raw
    // name.
    EXPECT_EQ(displayName(TempoStability::beatless), "No steady beat");
    EXPECT_THROW(Json("steady").get<TempoStability>(), DecodingError);

    EXPECT_EQ(musicalModeFromString("minor"), MusicalMode::minor);
    EXPECT_EQ(musicalModeFromString("Minor"), std::nullopt);

    EXPECT_EQ(sourceKindFromString("duplicateSource"), SourceKind::duplicateSource);
    // Neither a different case, snake case nor an empty text is accepted as a source kind.
    for (const char* bad : {"Source", "duplicate_source", ""})
        EXPECT_EQ(sourceKindFromString(bad), std::nullopt) << bad;
    EXPECT_EQ(toString(SourceKind::reviewDestination), "reviewDestination");
}
