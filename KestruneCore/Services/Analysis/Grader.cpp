/*
 * Turns a track's header facts, encoder facts and measured spectral cutoff into a grade, a
 * transcode flag and explanatory notes. Evaluation first rules out failed and unrecognised files,
 * then takes a lossless or a lossy path. The lossy path sorts bitrate and cutoff into brackets and
 * looks the pair up in a nested switch, unless the encoder facts settle the matter sooner. Nothing
 * is kept between calls; the one thing modified is the track handed in for grading in place.
 * Checks run in order and the first match returns, so moving one can change verdicts.
 */
#include "KestruneCore/Services/Analysis/Grader.h"

#include <algorithm>

#include <fmt/format.h>

namespace KestruneCore {

namespace {

// Rounds to one decimal, so a cutoff of 17999 Hz prints as 18.0 although it is bracketed below 18
// kHz.
std::string kHz(std::int64_t hz) {
    return fmt::format("{:.1f}", static_cast<double>(hz) / 1000.0);
}

} // namespace

Grader::Input Grader::Input::from(const Track& track) {
    // The values are matched to the fields by position. Four neighbouring ones share a type, so a
    // swap among them would compile without complaint.
    return Input{track.codec,        track.declaredBitrateKbps, track.sampleRate,
                 track.bitDepth,     track.spectralCutoffHz,    track.encoderInfo,
                 track.failureReason};
}

Grader::Verdict Grader::evaluate(const Input& input, const GradingSettings& settings) {
    // Tested before the codec, so a recorded failure wins even when the header facts are complete,
    // and its reason becomes the only note.
    if (input.failureReason)
        return {QualityGrade::failed, false, {*input.failureReason}};
    if (!input.codec || *input.codec == AudioCodec::unknown)
        return {QualityGrade::unsupported, false, {"Codec not recognised."}};
    if (isLossless(*input.codec))
        return evaluateLossless(input, settings);
    return evaluateLossy(input, settings);
}

QualityGrade Grader::grade(const Input& input, const GradingSettings& settings) {
    return evaluate(input, settings).grade;
}

Grader::Verdict Grader::apply(Track& track, const GradingSettings& settings) {
    Verdict verdict = evaluate(Input::from(track), settings);
    track.grade = verdict.grade;
    track.transcodeSuspected = verdict.transcodeSuspected;
    track.qualityNotes = track.skippedAnalyses;
    track.qualityNotes.insert(track.qualityNotes.end(), verdict.notes.begin(), verdict.notes.end());
    return verdict;
}

Grader::Verdict Grader::evaluateLossless(const Input& input, const GradingSettings& settings) {
    // Both values are dereferenced further down, so this test has to stay first.
    if (!input.sampleRate || !input.bitDepth)
        return {QualityGrade::unsupported, false, {"Sample rate or bit depth could not be read."}};
    // A lossless container says nothing about where the audio came from: a lossy source leaves its
    // low-pass in the spectrum, and a DJ must not find that out in the booth.
    if (*input.sampleRate >= kLosslessCutoffMinSampleRate && input.spectralCutoffHz &&
        *input.spectralCutoffHz >= 1 && *input.spectralCutoffHz < kLosslessMinCutoffHz)
        return {
            // Files below 44100 Hz never get here: at 32000 Hz the spectrum cannot pass 16000 Hz,
            // so a 19000 Hz requirement would flag them all. A missing or zero cutoff also skips
            // this verdict.
            QualityGrade::poor,
            true,
            {fmt::format("Lossless file, but the spectrum stops at {} kHz — likely made from a lossy source.",
                         kHz(*input.spectralCutoffHz))}};
    if (*input.sampleRate < settings.losslessMinSampleRate)
        return {QualityGrade::poor,
                false,
                {fmt::format("Sample rate {} kHz is below the lossless minimum.", *input.sampleRate / 1000)}};
    if (*input.bitDepth < settings.losslessMinBitDepth)
        return {QualityGrade::poor,
                false,
                {fmt::format("Bit depth {}-bit is below the lossless minimum.", *input.bitDepth)}};
    // A file whose cutoff was not measured can still reach the top grade here, on sample rate and
    // bit depth alone.
    return {*input.bitDepth >= 24 ? QualityGrade::excellent : QualityGrade::good, false, {}};
}

Grader::Verdict Grader::evaluateLossy(const Input& input, const GradingSettings& settings) {
    if (!input.declaredBitrateKbps)
        return {QualityGrade::unsupported, false, {"Bitrate could not be determined."}};
    const std::int64_t kbps = *input.declaredBitrateKbps;
    const std::int64_t floor = settings.lossyFloorKbps;
    const auto& info = input.encoderInfo;

    // Returning here keeps the measured cutoff out of both the lowpass comparison and the bracket
    // table below.
    if (info && info->aacProfile && usesSBR(*info->aacProfile))
        return headerOnlyVerdict(kbps, floor,
                                 {displayName(*info->aacProfile) +
                                  " — spectrum is partly synthesised; verdict from bitrate only."});

    const auto cutoff = input.spectralCutoffHz;
    if (info && info->lowpassHz && *info->lowpassHz >= 1 && cutoff && *cutoff >= 1 &&
        *info->lowpassHz - *cutoff >= 2000)
        return {
            // With a declared lowpass of 20000 Hz, a cutoff of 16000 Hz is 4000 short and ends
            // here, whatever the bitrate; a cutoff of 18500 Hz is only 1500 short and goes on to
            // the brackets.
            QualityGrade::poor,
            true,
            {fmt::format("Encoder declared lowpass {} kHz but spectrum stops at {} kHz — re-encoded after "
                         "that pass.",
                         kHz(*info->lowpassHz), kHz(*cutoff))}};

    Verdict verdict = combine(kbps, kbpsBracket(kbps, floor), cutoff, cutoffBracket(cutoff), floor);
    if (info) {
        // These notes are added after the grade is settled and do not alter it. A preset name
        // takes the place of the VBR method, so at most one of the two appears.
        if (info->presetName)
            verdict.notes.push_back("LAME preset: " + *info->presetName + ".");
        else if (info->vbrMethod != VBRMethod::unknown)
            verdict.notes.push_back("VBR method: " + displayName(info->vbrMethod) + ".");
        if (info->lowpassHz && *info->lowpassHz >= 1)
            verdict.notes.push_back(fmt::format("Encoder lowpass: {} kHz.", kHz(*info->lowpassHz)));
    }
    return verdict;
}

// With a floor of 256, 191 kbps is below192, 200 is belowFloor and 256 is atFloor. With a floor of
// 160, 170 kbps is atFloor and belowFloor cannot occur. The floor is tested before 320, so with a
// floor above 320 a 320 kbps file is still belowFloor.
Grader::KbpsBracket Grader::kbpsBracket(std::int64_t kbps, std::int64_t floor) {
    // A floor below 192 kbps is the user saying that such files are fine: the fixed bracket then
    // starts at the floor, so a file at or above it is never poor for its bitrate alone.
    if (kbps < std::min<std::int64_t>(192, floor))
        return KbpsBracket::below192;
    if (kbps < floor)
        return KbpsBracket::belowFloor;
    if (kbps < 320)
        return KbpsBracket::atFloor;
    return KbpsBracket::at320AndAbove;
}

Grader::CutoffBracket Grader::cutoffBracket(std::optional<std::int64_t> cutoffHz) {
    if (!cutoffHz)
        return CutoffBracket::none;
    // Upper ends are inclusive whole hertz, so 14999 and 15000 fall in adjacent brackets with no
    // gap.
    if (*cutoffHz <= 14999)
        return CutoffBracket::below15k;
    if (*cutoffHz <= 17999)
        return CutoffBracket::from15kTo18k;
    if (*cutoffHz <= 19499)
        return CutoffBracket::from18kTo19k5;
    return CutoffBracket::from19k5;
}

// Without a usable cutoff the result is capped at good, and a transcode is never suspected.
Grader::Verdict Grader::headerOnlyVerdict(std::int64_t kbps, std::int64_t floor,
                                          std::vector<std::string> notes) {
    QualityGrade grade = QualityGrade::good;
    switch (kbpsBracket(kbps, floor)) {
    case KbpsBracket::below192:
    case KbpsBracket::belowFloor:
        grade = QualityGrade::poor;
        break;
    case KbpsBracket::atFloor:
        grade = QualityGrade::acceptable;
        break;
    case KbpsBracket::at320AndAbove:
        grade = QualityGrade::good;
        break;
    }
    return {grade, false, std::move(notes)};
}

Grader::Verdict Grader::combine(std::int64_t kbps, KbpsBracket kb, std::optional<std::int64_t> cutoffHz,
                                CutoffBracket cb, std::int64_t floor) {
    // The 0 is never printed: the notes that use it belong to brackets that exist only when a
    // cutoff was given. This relies on the caller deriving the bracket from the same cutoff.
    const std::int64_t c = cutoffHz.value_or(0);
    switch (kb) {
    case KbpsBracket::below192:
        return {QualityGrade::poor,
                false,
                {fmt::format("Declared bitrate {} kbps is too low for DJ playback.", kbps)}};
    case KbpsBracket::belowFloor:
        switch (cb) {
        case CutoffBracket::none:
            return {QualityGrade::poor,
                    false,
                    {fmt::format("Bitrate {} kbps is below the configured floor ({}).", kbps, floor)}};
        case CutoffBracket::below15k:
        case CutoffBracket::from15kTo18k:
            return {QualityGrade::poor,
                    false,
                    {fmt::format("Bitrate {} kbps and limited spectrum ({} kHz).", kbps, kHz(c))}};
        // Covers the two brackets from 18 kHz up, so a good spectrum lifts a file below the floor
        // from poor to acceptable.
        default:
            return {
                QualityGrade::acceptable, false, {"Bitrate below configured floor but spectrum is healthy."}};
        }
    case KbpsBracket::atFloor:
        switch (cb) {
        case CutoffBracket::none:
            return {QualityGrade::acceptable, false, {}};
        case CutoffBracket::below15k:
            return {QualityGrade::poor,
                    true,
                    {fmt::format("Declared {} kbps but spectrum stops at {} kHz — likely transcoded.", kbps,
                                 kHz(c))}};
        // A cutoff of 16000 Hz raises no suspicion at 256 kbps, while the same cutoff at 320 kbps
        // does.
        case CutoffBracket::from15kTo18k:
            return {QualityGrade::acceptable, false, {}};
        default:
            return {QualityGrade::good, false, {}};
        }
    case KbpsBracket::at320AndAbove:
        switch (cb) {
        case CutoffBracket::none:
            return {QualityGrade::good, false, {"Spectral analysis unavailable — graded by bitrate alone."}};
        case CutoffBracket::below15k:
            return {QualityGrade::poor,
                    true,
                    {fmt::format(
                        "Declared {} kbps but spectrum stops at {} kHz — likely transcoded from ≤128 kbps.",
                        kbps, kHz(c))}};
        // The one outcome that sets the transcode flag without grading the file poor.
        case CutoffBracket::from15kTo18k:
            return {QualityGrade::acceptable,
                    true,
                    {fmt::format(
                        "Declared {} kbps but spectrum stops at {} kHz — likely transcoded from ~192 kbps.",
                        kbps, kHz(c))}};
        case CutoffBracket::from18kTo19k5:
            return {QualityGrade::good, false, {}};
        // The only way for a lossy file to be graded excellent: at least 320 kbps, not below the
        // floor, and a cutoff of 19500 Hz or more.
        case CutoffBracket::from19k5:
            return {QualityGrade::excellent,
                    false,
                    {fmt::format("Encoded {} kbps with full audible spectrum.", kbps)}};
        }
    }
    // Every named bracket pair has returned by now; this gives the function a result for values
    // outside the enums.
    return {QualityGrade::unsupported, false, {}};
}

} // namespace KestruneCore
