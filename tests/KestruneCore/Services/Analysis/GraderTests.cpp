/*
 * Pins the grading rules for audio tracks as exact verdicts: a grade, a transcode flag and the
 * literal text of the notes. A table of inputs and settings is run through both evaluate and
 * grade, which have to agree. The remaining tests cover HE-AAC at a high bitrate, the copying of a
 * track's fields into a grader input, and the writing of a verdict back to the track. Since note
 * strings are compared whole and in order, rewording a note in the grader means changing it here
 * too.
 */
#include "KestruneCore/Services/Analysis/Grader.h"

#include <gtest/gtest.h>

using namespace KestruneCore;

namespace {

// Builds a lossy input at 44.1 kHz. Bit depth and failure reason stay unset, so the codec,
// bitrate, cut-off and encoder info alone decide the verdict. Passing nullopt as the cut-off
// stands for a track with no spectral result, which is graded differently from a cut-off of 0.
Grader::Input lossy(AudioCodec codec, std::optional<std::int64_t> kbps, std::optional<std::int64_t> cutoff,
                    std::optional<EncoderInfo> info = std::nullopt) {
    Grader::Input in;
    in.codec = codec;
    in.declaredBitrateKbps = kbps;
    in.sampleRate = 44100;
    in.spectralCutoffHz = cutoff;
    in.encoderInfo = info;
    return in;
}

// Changes only the lossy floor and leaves the other settings as constructed, so a row using it
// differs from its neighbours by the floor alone.
GradingSettings withFloor(std::int64_t floor) {
    GradingSettings s;
    s.lossyFloorKbps = floor;
    return s;
}

struct Case {
    const char* label;
    Grader::Input input;
    GradingSettings settings;
    // Filled by position in the table as grade, transcode flag, notes, so reordering the members
    // of Verdict would break the rows.
    Grader::Verdict expected;
};

} // namespace

TEST(Grader, VerdictTable) {
    // The declared lowpass of 20500 lies only 500 Hz above the 20000 cut-off it is paired with,
    // too small a gap to count as a re-encode. The VBR method is set as well, yet the expected
    // notes name only the preset: the method is reported when no preset is known.
    EncoderInfo insane;
    insane.presetName = "Insane (320 CBR)";
    insane.lowpassHz = 20500;
    insane.vbrMethod = VBRMethod::cbr;
    // Straddles the re-encode limit: against a cut-off of 20000 the gap is 22000 - 20000 = 2000
    // and the file is poor and suspected, while against 20001 it is 1999 and the file stays
    // excellent. The comparison therefore includes 2000 itself.
    EncoderInfo lowpass22k = insane;
    lowpass22k.lowpassHz = 22000;
    EncoderInfo cbrOnly;
    cbrOnly.vbrMethod = VBRMethod::cbr;
    EncoderInfo heV2;
    heV2.aacProfile = AACProfile::heV2;

    // Base for the lossless inputs below, which copy it and change one or two fields, so that a
    // differing verdict can be traced to those fields.
    Grader::Input flac24;
    flac24.codec = AudioCodec::flac;
    flac24.sampleRate = 44100;
    flac24.bitDepth = 24;
    flac24.spectralCutoffHz = 21000;
    // Bit depth alone separates the two lossless grades here: 24-bit is excellent, 16-bit with the
    // same spectrum is good.
    Grader::Input flac16 = flac24;
    flac16.bitDepth = 16;
    Grader::Input flacCut16k = flac16;
    flacCut16k.spectralCutoffHz = 16000;
    Grader::Input alacCut8k = flac24;
    alacCut8k.codec = AudioCodec::alac;
    alacCut8k.spectralCutoffHz = 8000;
    Grader::Input flacAt19k = flac16;
    flacAt19k.spectralCutoffHz = 19000;
    // At 32 kHz the spectrum cannot reach beyond 16 kHz, so a 15 kHz cut-off says nothing about a
    // lossy source. It is paired with a minimum rate of 32000 so that the rate check passes and
    // the cut-off exemption is what gets tested.
    Grader::Input flac32k = flac16;
    flac32k.sampleRate = 32000;
    flac32k.spectralCutoffHz = 15000;
    GradingSettings minRate32k;
    minRate32k.losslessMinSampleRate = 32000;
    // A cut-off of 0 means opposite things by codec: silence in a lossless file raises no
    // suspicion, while a 320 kbps MP3 with the same value is treated as cut below 15 kHz and
    // flagged.
    Grader::Input flacSilent = flac16;
    flacSilent.spectralCutoffHz = 0;
    GradingSettings min48k;
    min48k.losslessMinSampleRate = 48000;
    // Without the reason this input has the bitrate and spectrum of an excellent file, so the
    // failed grade shows that the failure is checked before them.
    Grader::Input failedMp3 = lossy(AudioCodec::mp3, 320, 20000);
    failedMp3.failureReason = "File appears to be empty.";
    // A missing bit depth gives unsupported, not poor: an unknown value is kept apart from one
    // that is known to be too low, such as the 8-bit input next to it.
    Grader::Input noBitDepth = flac24;
    noBitDepth.bitDepth.reset();
    Grader::Input lowDepth = flac24;
    lowDepth.bitDepth = 8;

    const GradingSettings d = GradingSettings::defaultSettings();
    // Neighbouring rows vary one value to fix a boundary. At 320 kbps the cut-off steps the grade
    // down: 20000 is excellent, 18500 good, 16000 acceptable but suspected, 11000 poor. With a
    // floor of 320, a 256 kbps file is poor without a cut-off or at 16000, but a healthy 19000
    // lifts it to acceptable.
    const std::vector<Case> cases = {
        {"320 with 16k cutoff",
         lossy(AudioCodec::mp3, 320, 16000),
         d,
         {QualityGrade::acceptable,
          true,
          {"Declared 320 kbps but spectrum stops at 16.0 kHz — likely transcoded from ~192 kbps."}}},
        {"320 full spectrum with preset",
         lossy(AudioCodec::mp3, 320, 20000, insane),
         d,
         {QualityGrade::excellent,
          false,
          {"Encoded 320 kbps with full audible spectrum.", "LAME preset: Insane (320 CBR).",
           "Encoder lowpass: 20.5 kHz."}}},
        {"lowpass exactly 2000 above cutoff",
         lossy(AudioCodec::mp3, 320, 20000, lowpass22k),
         d,
         {QualityGrade::poor,
          true,
          {"Encoder declared lowpass 22.0 kHz but spectrum stops at 20.0 kHz — re-encoded after that "
           "pass."}}},
        {"lowpass 1999 above cutoff",
         lossy(AudioCodec::mp3, 320, 20001, lowpass22k),
         d,
         {QualityGrade::excellent,
          false,
          {"Encoded 320 kbps with full audible spectrum.", "LAME preset: Insane (320 CBR).",
           "Encoder lowpass: 22.0 kHz."}}},
        {"cbr note without preset",
         lossy(AudioCodec::mp3, 320, 18500, cbrOnly),
         d,
         {QualityGrade::good, false, {"VBR method: " + displayName(VBRMethod::cbr) + "."}}},
        {"256 at floor, no cutoff",
         lossy(AudioCodec::mp3, 256, std::nullopt),
         d,
         {QualityGrade::acceptable, false, {}}},
        {"256 below floor 320, no cutoff",
         lossy(AudioCodec::mp3, 256, std::nullopt),
         withFloor(320),
         {QualityGrade::poor, false, {"Bitrate 256 kbps is below the configured floor (320)."}}},
        {"256 below floor, limited spectrum",
         lossy(AudioCodec::mp3, 256, 16000),
         withFloor(320),
         {QualityGrade::poor, false, {"Bitrate 256 kbps and limited spectrum (16.0 kHz)."}}},
        {"256 below floor, healthy",
         lossy(AudioCodec::mp3, 256, 19000),
         withFloor(320),
         {QualityGrade::acceptable, false, {"Bitrate below configured floor but spectrum is healthy."}}},
        // A floor below 192 moves the fixed "too low" bracket down to the floor.
        {"floor 128: 160 is fine",
         lossy(AudioCodec::mp3, 160, 19000),
         withFloor(128),
         {QualityGrade::good, false, {}}},
        {"floor 160: 160 at the floor",
         lossy(AudioCodec::mp3, 160, 16000),
         withFloor(160),
         {QualityGrade::acceptable, false, {}}},
        {"floor 128: 112 is too low",
         lossy(AudioCodec::mp3, 112, 16000),
         withFloor(128),
         {QualityGrade::poor, false, {"Declared bitrate 112 kbps is too low for DJ playback."}}},
        {"floor 128: cut-off rules still apply",
         lossy(AudioCodec::mp3, 160, 11000),
         withFloor(128),
         {QualityGrade::poor,
          true,
          {"Declared 160 kbps but spectrum stops at 11.0 kHz — likely transcoded."}}},
        {"floor 256: 160 is too low",
         lossy(AudioCodec::mp3, 160, 19000),
         d,
         {QualityGrade::poor, false, {"Declared bitrate 160 kbps is too low for DJ playback."}}},
        {"floor 128: 256 with 19k",
         lossy(AudioCodec::mp3, 256, 19000),
         withFloor(128),
         {QualityGrade::good, false, {}}},
        {"at floor, 14.5k cutoff",
         lossy(AudioCodec::aac, 256, 14500),
         d,
         {QualityGrade::poor,
          true,
          {"Declared 256 kbps but spectrum stops at 14.5 kHz — likely transcoded."}}},
        {"320, 11k cutoff",
         lossy(AudioCodec::mp3, 320, 11000),
         d,
         {QualityGrade::poor,
          true,
          {"Declared 320 kbps but spectrum stops at 11.0 kHz — likely transcoded from ≤128 kbps."}}},
        {"320, cutoff 0 counts as below 15k",
         lossy(AudioCodec::mp3, 320, 0),
         d,
         {QualityGrade::poor,
          true,
          {"Declared 320 kbps but spectrum stops at 0.0 kHz — likely transcoded from ≤128 kbps."}}},
        {"320, no cutoff",
         lossy(AudioCodec::opus, 320, std::nullopt),
         d,
         {QualityGrade::good, false, {"Spectral analysis unavailable — graded by bitrate alone."}}},
        {"HE-AAC v2 at 64",
         lossy(AudioCodec::aac, 64, 20000, heV2),
         d,
         {QualityGrade::poor,
          false,
          {"HE-AAC v2 (SBR+PS) — spectrum is partly synthesised; verdict from bitrate only."}}},
        {"lossy without bitrate",
         lossy(AudioCodec::vorbis, std::nullopt, 20000),
         d,
         {QualityGrade::unsupported, false, {"Bitrate could not be determined."}}},
        {"FLAC 24", flac24, d, {QualityGrade::excellent, false, {}}},
        {"FLAC from a 128k MP3",
         flacCut16k,
         d,
         {QualityGrade::poor,
          true,
          {"Lossless file, but the spectrum stops at 16.0 kHz — likely made from a lossy source."}}},
        {"ALAC with an 8 kHz cut-off",
         alacCut8k,
         d,
         {QualityGrade::poor,
          true,
          {"Lossless file, but the spectrum stops at 8.0 kHz — likely made from a lossy source."}}},
        {"FLAC at 19.0 kHz is whole", flacAt19k, d, {QualityGrade::good, false, {}}},
        {"lossless below 44.1 kHz is not held to the cut-off",
         flac32k,
         minRate32k,
         {QualityGrade::good, false, {}}},
        {"silent lossless is no transcode", flacSilent, d, {QualityGrade::good, false, {}}},
        {"FLAC 16", flac16, d, {QualityGrade::good, false, {}}},
        {"FLAC below min rate",
         flac24,
         min48k,
         {QualityGrade::poor, false, {"Sample rate 44 kHz is below the lossless minimum."}}},
        {"FLAC 8-bit",
         lowDepth,
         d,
         {QualityGrade::poor, false, {"Bit depth 8-bit is below the lossless minimum."}}},
        {"FLAC without bit depth",
         noBitDepth,
         d,
         {QualityGrade::unsupported, false, {"Sample rate or bit depth could not be read."}}},
        {"failure reason wins", failedMp3, d, {QualityGrade::failed, false, {"File appears to be empty."}}},
        {"no codec", Grader::Input{}, d, {QualityGrade::unsupported, false, {"Codec not recognised."}}},
        {"unknown codec",
         lossy(AudioCodec::unknown, 320, 20000),
         d,
         {QualityGrade::unsupported, false, {"Codec not recognised."}}},
    };
    for (const auto& c : cases) {
        // The rows share the same two expectations, so the label is what tells which row failed.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Grader::evaluate(c.input, c.settings), c.expected);
        // Checks that the shortcut returns the same grade as the full verdict.
        EXPECT_EQ(Grader::grade(c.input, c.settings), c.expected.grade);
    }
}

// An MP3 at 320 kbps with a cut-off of 20000 can be excellent, but HE-AAC synthesises part of its
// upper spectrum, so even 21000 earns no more than good here. The single note is counted, not
// compared by text.
TEST(Grader, HeaderOnlyVerdictNeverExcellent) {
    EncoderInfo he;
    he.aacProfile = AACProfile::he;
    const auto v =
        Grader::evaluate(lossy(AudioCodec::aac, 320, 21000, he), GradingSettings::defaultSettings());
    EXPECT_EQ(v.grade, QualityGrade::good);
    EXPECT_FALSE(v.transcodeSuspected);
    ASSERT_EQ(v.notes.size(), 1u);
}

TEST(Grader, InputFromTrackCopiesTheGradedFields) {
    Track t;
    t.codec = AudioCodec::mp3;
    t.declaredBitrateKbps = 192;
    t.sampleRate = 48000;
    t.bitDepth = 16;
    t.spectralCutoffHz = 19000;
    // An empty but present value: the check below is for presence, which a copy that dropped empty
    // info would fail.
    t.encoderInfo = EncoderInfo{};
    t.failureReason = "";
    const auto in = Grader::Input::from(t);
    EXPECT_EQ(in.codec, t.codec);
    EXPECT_EQ(in.declaredBitrateKbps, 192);
    EXPECT_EQ(in.sampleRate, 48000);
    EXPECT_EQ(in.bitDepth, 16);
    EXPECT_EQ(in.spectralCutoffHz, 19000);
    EXPECT_TRUE(in.encoderInfo.has_value());
    // Even an empty reason marks a failure.
    EXPECT_EQ(Grader::grade(in, GradingSettings::defaultSettings()), QualityGrade::failed);
}

// Grading a track has to be repeatable: the notes are rebuilt from the skipped analyses followed
// by the new verdict's notes, never appended to what was there.
TEST(Grader, ApplyKeepsSkippedAnalysesAndReplacesTheVerdictsNotes) {
    Track t;
    t.codec = AudioCodec::mp3;
    t.declaredBitrateKbps = 256;
    t.sampleRate = 44100;
    t.skippedAnalyses = {"Spectral analysis skipped: too short"};
    // Seeds the notes as an earlier grading would have left them. The first entry has to survive
    // because it is also in skippedAnalyses; the second has to disappear.
    t.qualityNotes = {"Spectral analysis skipped: too short", "an earlier verdict"};
    const auto verdict = Grader::apply(t, GradingSettings::defaultSettings());
    EXPECT_EQ(t.grade, verdict.grade);
    EXPECT_EQ(t.transcodeSuspected, verdict.transcodeSuspected);
    std::vector<std::string> expected = t.skippedAnalyses;
    expected.insert(expected.end(), verdict.notes.begin(), verdict.notes.end());
    EXPECT_EQ(t.qualityNotes, expected);

    // Grading again under other settings keeps the skipped analyses, once.
    GradingSettings higher = GradingSettings::defaultSettings();
    // Raises the floor above the track's 256 kbps. With no cut-off to redeem it, the grade drops
    // to poor and a note about the floor joins the skipped analysis.
    higher.lossyFloorKbps = 320;
    const auto again = Grader::apply(t, higher);
    EXPECT_EQ(t.grade, QualityGrade::poor);
    // Asserted rather than expected, because front() on an empty vector would be undefined. A
    // skipped analysis added a second time would make the size one too large.
    ASSERT_EQ(t.qualityNotes.size(), 1 + again.notes.size());
    EXPECT_EQ(t.qualityNotes.front(), "Spectral analysis skipped: too short");
    EXPECT_EQ(t.skippedAnalyses.size(), 1u);
}
