/*
 * Takes one file of a scan from its identity to its final event. process looks the identity up in
 * the cache and hands over to processCached for a known file or processNew for an unknown one. A
 * new file goes through metadata, encoder header, an early event, one shared decode, the cut-off,
 * the remaining analyses and grading. The decode feeds its analysers through callbacks, and the
 * DecodeOutcome it leaves decides whether their results are stored or the track gets a failure or
 * a note. Each path counts the file in the summary before it sends the last event.
 */
#include "KestruneCore/Services/Scan/ScanPipeline.h"

#include <algorithm>

#include "KestruneCore/Services/Analysis/ChromaprintFingerprinter.h"
#include "KestruneCore/Services/Analysis/EssentiaAnalyzer.h"
#include "KestruneCore/Services/Analysis/FFmpegSourceReader.h"
#include "KestruneCore/Services/Analysis/Grader.h"
#include "KestruneCore/Services/Analysis/LoudnessAnalyzer.h"
#include "KestruneCore/Services/Probe/MP3HeaderParser.h"
#include "KestruneCore/Services/Probe/MetadataExtractor.h"
#include "KestruneCore/Services/Analysis/QualityAnalyzer.h"
#include "KestruneCore/Services/Scan/ScanLogger.h"
#include "KestruneSupport/PathText.h"

#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace KestruneCore {

// The counts overlap: a failed file with a grade adds one to the total, one to the failures and
// one to its grade.
void SummaryAccumulator::record(std::optional<QualityGrade> grade, bool isFailure) {
    std::lock_guard lock(mutex_);
    ++totals_.totalFiles;
    if (isFailure)
        ++totals_.failed;
    if (grade)
        ++totals_.graded[*grade];
}

// For a file that has no track and so no grade; the grade counts can therefore add up to less than
// the total.
void SummaryAccumulator::recordFailure() {
    std::lock_guard lock(mutex_);
    ++totals_.totalFiles;
    ++totals_.failed;
}

ScanSummary SummaryAccumulator::snapshot() const {
    // Copying under the lock keeps total, failures and grades in step with each other while other
    // files are being recorded.
    std::lock_guard lock(mutex_);
    return totals_;
}

namespace {

using Fields = ScanLogger::Fields;

// Turns a caught exception into text for notes and logs. The pointer must not be null, so callers
// pass std::current_exception() from inside a catch block.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

// One decode feeds every analyser as it streams past: the loudness meter reads the file's own
// channels, tempo, key and fingerprint the mono 44.1 kHz signal. No analyser holds the signal, so a
// five-hour mix takes no more memory than what the analysers keep for their results.
struct SharedDecode {
    AudioDecoder::DecodedFile file;
    // Stays null until the first chunk arrives, so null after the decode means the file gave no
    // audio.
    std::unique_ptr<LoudnessMeter> meter;
    // This and `print` are set only when their analysis was asked for.
    std::optional<EssentiaAnalyzer::Stream> tempoAndKey;
    std::optional<ChromaprintFingerprinter::Stream> print;
    // Whether any sample rose above the silence level; once one has, no sample is looked at again.
    bool heardSound = false;
};

// The callbacks write into `out` by reference, so it must stay where it is until the decode
// returns. `opened` is used up if it holds a reader.
void decodeShared(const ScanPipelineContext& ctx, const std::filesystem::path& url,
                  std::optional<FFmpegSourceReader>& opened, SharedDecode& out, bool measureLoudness,
                  bool tempoOrKey, bool fingerprint, bool cutWindows) {
    AudioDecoder::DecodeOptions options;
    options.stop = ctx.stop;
    options.cutWindows = cutWindows;
    if (measureLoudness)
        options.nativeSink = [&out](std::span<const float> chunk, int channels, double rate) {
            // Channel count and rate come with the chunks, so the meter can be built no earlier
            // than the first one; that chunk's values then hold for the file.
            if (!out.meter)
                out.meter = std::make_unique<LoudnessMeter>(channels, rate);
            out.meter->addInterleaved(chunk);
        };
    if (tempoOrKey)
        out.tempoAndKey.emplace(ScanPipeline::kDecodeSampleRate);
    if (fingerprint)
        out.print.emplace(ChromaprintFingerprinter::libraryStream());
    // Set even when only loudness is wanted, because the silence check depends on it.
    options.monoSink = [&out](std::span<const float> mono) {
        if (!out.heardSound)
            out.heardSound = std::any_of(mono.begin(), mono.end(),
                                         [](float x) { return std::fabs(x) > ScanPipeline::kSilenceLevel; });
        if (out.tempoAndKey)
            out.tempoAndKey->process(mono);
        if (out.print)
            out.print->process(mono);
    };
    options.keepMono = false;
    // The exchange takes the reader out and leaves `opened` empty, so it cannot be read a second
    // time from where the decode left it. Without a reader the decoder opens the file by its path.
    out.file = opened ? ctx.decoder.decodeMono(*std::exchange(opened, std::nullopt), url,
                                               ScanPipeline::kDecodeSampleRate, options)
                      : ctx.decoder.decodeMono(url, ScanPipeline::kDecodeSampleRate, options);
}

// Merges the parsed header into what applyMetadata may have set. Most fields are replaced even by
// an empty value, but an encoder string already there survives when the header has none, and the
// AAC profile is not touched.
void applyEncoderFacts(Track& track, const EncoderInfo& parsed) {
    EncoderInfo merged = track.encoderInfo.value_or(EncoderInfo{});
    merged.vbrMethod = parsed.vbrMethod;
    merged.lowpassHz = parsed.lowpassHz;
    merged.abrTargetKbps = parsed.abrTargetKbps;
    merged.presetName = parsed.presetName;
    merged.totalFrames = parsed.totalFrames;
    merged.totalBytes = parsed.totalBytes;
    if (parsed.encoderString)
        merged.encoderString = parsed.encoderString;
    track.encoderInfo = merged;
}

// What this file's scan measured and stored, so that its log line names nothing else.
struct Measured {
    bool cutoff = false;
    bool tempo = false;
    bool key = false;
    bool loudness = false;
};

void writeTrackLine(ScanLogger& logger, const std::filesystem::path& url, const Track& t,
                    const Measured& measured, const std::vector<std::string>& reasons) {
    // The map sorts by key, so the order of the assignments below does not show in the line.
    // Absent values are left out, except that codec and grade fall back to `unknown` and
    // `unsupported`.
    Fields f;
    f["path"] = KestruneSupport::storedPathText(url);
    f["codec"] = t.codec ? displayName(*t.codec) : displayName(AudioCodec::unknown);
    f["grade"] = toString(t.grade.value_or(QualityGrade::unsupported));
    if (t.declaredBitrateKbps)
        f["kbps"] = fmt::format("{}", *t.declaredBitrateKbps);
    if (t.sampleRate)
        f["sr"] = fmt::format("{}", *t.sampleRate);
    if (t.bitDepth)
        f["bits"] = fmt::format("{}", *t.bitDepth);
    if (t.duration)
        f["dur"] = fmt::format("{:.1f}", *t.duration);
    if (measured.cutoff && t.spectralCutoffHz && *t.spectralCutoffHz > 0)
        f["cutoff"] = fmt::format("{}", *t.spectralCutoffHz);
    if (t.spectralConfidence)
        f["spec_conf"] = toString(*t.spectralConfidence);
    // The `measured` flag keeps out a tempo this scan did not store. The deviation is written with
    // it, as 0.00 when there is none.
    if (measured.tempo && t.bpm) {
        f["bpm"] = fmt::format("{:.1f}", *t.bpm);
        f["bpm_stddev"] = fmt::format("{:.2f}", t.tempoStddev.value_or(0.0));
    }
    if (t.tempoStability)
        f["tempo_stability"] = toString(*t.tempoStability);
    if (t.bpmConfidence)
        f["bpm_conf"] = toString(*t.bpmConfidence);
    if (measured.key && t.key) {
        f["key"] = t.key->displayName();
        f["camelot"] = t.key->camelot();
    }
    if (t.keyConfidence)
        f["key_conf"] = toString(*t.keyConfidence);
    // Small offsets are left out: 4.9 cents gives no field, -7.3 gives "-7".
    if (t.keyTuningCents && std::fabs(*t.keyTuningCents) >= 5)
        f["tuning_cents"] = fmt::format("{:.0f}", *t.keyTuningCents);
    if (measured.loudness && t.loudnessLUFS && t.truePeakDBTP) {
        f["lufs"] = fmt::format("{:.1f}", *t.loudnessLUFS);
        f["true_peak"] = fmt::format("{:.1f}", *t.truePeakDBTP);
    }
    if (const auto& e = t.encoderInfo) {
        if (e->encoderString)
            f["encoder"] = *e->encoderString;
        if (e->vbrMethod != VBRMethod::unknown)
            f["vbr"] = displayName(e->vbrMethod);
        if (e->lowpassHz && *e->lowpassHz > 0)
            f["lowpass"] = fmt::format("{}", *e->lowpassHz);
        if (e->presetName)
            f["preset"] = *e->presetName;
        if (e->aacProfile)
            f["aac_profile"] = toString(*e->aacProfile);
    }
    if (t.transcodeSuspected)
        f["transcode"] = "true";
    if (!reasons.empty()) {
        std::string joined;
        // The separator goes before each reason but the first, so two reasons read "a | b".
        for (std::size_t i = 0; i < reasons.size(); ++i)
            joined += (i ? " | " : "") + reasons[i];
        f["reason"] = joined;
    }
    // A missing grade equals neither value and so raises no warning. The line carries a path, so
    // even as a warning it stays out of the system log while a session file is open.
    const bool warn =
        t.grade == QualityGrade::poor || t.grade == QualityGrade::failed || t.transcodeSuspected;
    logger.write(warn ? ScanLogger::Level::warn : ScanLogger::Level::info, "track", f);
}

// Finishes a file whose identity is in the cache without measuring it again, except for a missing
// print. `track` is a copy, so the cache entry stays as it was; the copy keeps its id but is
// assigned to the folder of this scan.
void processCached(const std::filesystem::path& url, Track track, const ScanPipelineContext& ctx) {
    auto& logger = *ctx.analysers.logger;
    track.sourceID = ctx.sourceID;
    // A print is made when there is none, when it is empty, or when it belongs to another version.
    // With fingerprinting off, the cached print is left alone.
    if (ctx.settings.fingerprintEnabled && (!track.audioFingerprint || track.audioFingerprint->isEmpty() ||
                                            !track.audioFingerprint->isCurrentVersion())) {
        std::string reason;
        try {
            // There are three ways out: a print, no print for a file that broke off, or an
            // exception. The last two fill `reason`, which then serves as the failure flag.
            if (auto print = ctx.analysers.fingerprinter->printFile(ctx.decoder, url, ctx.stop)) {
                track.audioFingerprint = std::move(*print);
                logger.info("fp-cache-hit-backfill",
                            {{"path", KestruneSupport::storedPathText(url)},
                             {"hashes", fmt::format("{}", track.audioFingerprint->hashes.size())}});
            } else {
                reason = ScanPipeline::kTruncatedReason;
            }
        } catch (...) {
            reason = describe(std::current_exception());
        }
        if (!reason.empty()) {
            logger.warn("fp-cache-hit-decode-fail",
                        {{"path", KestruneSupport::storedPathText(url)}, {"reason", reason}});
            // The track is not failed for this: it gets a note and keeps the print it had, if any.
            track.skippedAnalyses.push_back("Audio fingerprint skipped: " + reason);
        }
    }
    // Graded again because this scan's settings may differ from those the cached grade was made
    // with. It must come before the summary and the events, which take the grade from the track.
    Grader::apply(track, ctx.settings);
    // Sends a copy, as the track is still needed for the final event, which takes it by move.
    ctx.channel.send(ScanEvents::FileFingerprinted{track});
    ctx.summary.record(track.grade, track.failureReason.has_value());
    ctx.channel.send(ScanEvents::FileFinished{std::move(track)});
}

// The one decode's outcome: the analysers' streams, or why they cannot be believed.
struct DecodeOutcome {
    std::optional<SharedDecode> decoded;
    std::string failure;
    // A file cut short plays fine until it stops dead, and a silent one plays nothing: either makes
    // it unfit, not merely unmeasured.
    bool unfit = false;
};

bool wantsSharedDecode(const ScanPipelineContext& ctx) {
    const ScanSwitches& sw = ctx.switches;
    // Spectral analysis is not in the list: when it is the only one on, there is no shared decode
    // and measureCutoff lets its analyser read the file.
    return sw.bpmAnalysisEnabled || sw.keyAnalysisEnabled || ctx.settings.fingerprintEnabled ||
           sw.loudnessAnalysisEnabled;
}

Track newTrack(const FileFingerprint& identity, const ScanPipelineContext& ctx) {
    Track track;
    track.id = KestruneSupport::UUID::random();
    track.sourceID = ctx.sourceID;
    track.fingerprint = identity;
    track.tags = TrackTags::empty();
    return track;
}

// One opening of the file gives the container's facts and the decode. When it fails, no facts come
// back and the caller reads them on their own, which gives the failure its own error, and the decode
// opens the file anew.
std::optional<ExtractedMetadata> openOnce(const std::filesystem::path& url, const ScanPipelineContext& ctx,
                                          std::optional<FFmpegSourceReader>& opened) {
    std::optional<ExtractedMetadata> facts;
    try {
        // The callback fills the local `facts` by reference, so it may run only while the reader
        // is being constructed.
        opened.emplace(url, false, [&](AVFormatContext& container) {
            facts = ctx.analysers.metadataExtractor->extract(url, container);
        });
    } catch (...) {
        opened.reset();
    }
    return facts;
}

void applyMetadata(Track& track, const ExtractedMetadata& m) {
    track.codec = m.codec;
    track.sampleRate = m.sampleRate;
    track.channels = m.channels;
    track.bitDepth = m.bitDepth;
    track.declaredBitrateKbps = m.declaredBitrateKbps;
    track.duration = m.duration;
    track.tags = m.tags;
    // Encoder info is created only for a file with an AAC profile, starting from what is already
    // there so that other fields are kept.
    if (m.aacProfile) {
        EncoderInfo info = track.encoderInfo.value_or(EncoderInfo{});
        info.aacProfile = m.aacProfile;
        track.encoderInfo = info;
    }
}

// Ends a new file whose metadata could not be read. The grade is set directly, without the Grader,
// and FileFinished is the only event for the file, as the early one has not been sent yet.
void finishUnreadable(Track track, const std::filesystem::path& url, const std::string& reason,
                      const ScanPipelineContext& ctx) {
    track.failureReason = reason;
    track.grade = QualityGrade::failed;
    ctx.analysers.logger->error("Metadata extraction failed",
                                {{"path", KestruneSupport::storedPathText(url)}, {"reason", reason}});
    ctx.summary.record(QualityGrade::failed, true);
    ctx.channel.send(ScanEvents::FileFinished{std::move(track)});
}

void decodeOnce(const std::filesystem::path& url, const ScanPipelineContext& ctx,
                std::optional<FFmpegSourceReader>& opened, bool windowsFromDecode, DecodeOutcome& out) {
    const ScanSwitches& sw = ctx.switches;
    try {
        // The streams are built in place inside `out`, where the callbacks fill them and the later
        // steps read them.
        decodeShared(ctx, url, opened, out.decoded.emplace(), sw.loudnessAnalysisEnabled,
                     sw.bpmAnalysisEnabled || sw.keyAnalysisEnabled, ctx.settings.fingerprintEnabled,
                     windowsFromDecode);
        // Truncation is tested first, so a file that breaks off during a silent opening is
        // reported as cut short and not as silent.
        if (out.decoded->file.truncated)
            out.failure = ScanPipeline::kTruncatedReason;
        else if (!out.decoded->heardSound)
            out.failure = ScanPipeline::kSilentReason;
        out.unfit = !out.failure.empty();
    } catch (...) {
        // `unfit` stays false here, so a decoder error costs the track its audio analyses but does
        // not fail it. `decoded` still holds a half-filled value, so readers must check `failure`
        // first.
        out.failure = describe(std::current_exception());
    }
}

// Whether the cut-off was measured. A damaged or unplaceable file gets the seeking reader, which may
// reach past the damage.
bool measureCutoff(Track& track, const std::filesystem::path& url, const ScanPipelineContext& ctx,
                   const DecodeOutcome& audio) {
    // An empty `failure` alone is not enough: without a shared decode it is empty too, and then
    // `decoded` is not set. The windows are also missing when the decode was not asked to cut
    // them.
    const bool haveWindows = audio.failure.empty() && audio.decoded && audio.decoded->file.windows;
    const QualityAnalysisResult q = haveWindows
                                        ? ctx.analysers.qualityAnalyzer->analyze(*audio.decoded->file.windows)
                                        : ctx.analysers.qualityAnalyzer->analyze(url);
    if (q.spectral) {
        track.spectralCutoffHz = q.spectral->cutoffHz;
        track.spectralPeakDB = q.spectral->peakMagnitudeDB;
        track.spectralNoiseFloorDB = q.spectral->noiseFloorDB;
        track.spectralConfidence = q.spectral->confidence;
        track.spectrumPoints = q.spectral->smoothedSpectrum;
        return true;
    }
    // A missing result leaves the spectral fields alone and costs the track a note, not its grade
    // as failed.
    if (q.failureReason)
        track.skippedAnalyses.push_back("Spectral analysis skipped: " + *q.failureReason);
    return false;
}

// The stream runs when either switch is on and may give both results, so each is checked against
// its own switch: with only key analysis on, a tempo found along the way is dropped.
void storeTempoAndKey(Track& track, const EssentiaAnalyzer::Analysis& a, const ScanSwitches& sw,
                      Measured& measured) {
    if (sw.bpmAnalysisEnabled && a.bpm) {
        track.bpm = a.bpm->bpm;
        track.bpmConfidence = a.bpm->confidence;
        track.tempoStability = a.bpm->stability;
        track.tempoStddev = a.bpm->stddev;
        track.tempoCurve = a.bpm->perWindowBPM;
        track.beatOneSeconds = a.bpm->firstBeatSeconds;
        track.beats = a.bpm->beats;
        measured.tempo = true;
    } else if (sw.bpmAnalysisEnabled && a.noSteadyBeat) {
        // Said as such, so that no tempo is shown, written or sent for it.
        track.tempoStability = TempoStability::beatless;
    }
    if (sw.keyAnalysisEnabled && a.key) {
        track.key = a.key->key;
        track.keyConfidence = a.key->confidence;
        track.keyCorrelation = a.key->correlation;
        track.keyTuningCents = a.key->tuningCents;
        measured.key = true;
    }
}

// Takes what the analysers heard during a clean decode.
void storeAudioAnalyses(Track& track, const std::filesystem::path& url, const ScanPipelineContext& ctx,
                        SharedDecode& decoded, Measured& measured) {
    if (decoded.tempoAndKey)
        storeTempoAndKey(track, decoded.tempoAndKey->finish(), ctx.switches, measured);
    if (ctx.settings.fingerprintEnabled) {
        // The stream can be used unchecked because decodeShared creates it under this same
        // setting.
        track.audioFingerprint = decoded.print->finish();
        ctx.analysers.logger->info("fp-fresh",
                                   {{"path", KestruneSupport::storedPathText(url)},
                                    {"hashes", fmt::format("{}", track.audioFingerprint->hashes.size())}});
    }
    if (ctx.switches.loudnessAnalysisEnabled) {
        // Measured on the file's own channels and rate during the decode; a file that gave no audio
        // at all measures as nothing.
        const LoudnessResult r = decoded.meter ? decoded.meter->result() : LoudnessResult{};
        track.loudnessLUFS = r.integratedLUFS;
        track.truePeakDBTP = r.truePeakDBTP;
        // Set even when the meter gave no values; writeTrackLine checks both of them before it
        // writes any.
        measured.loudness = true;
    }
}

void recordAudioFailure(Track& track, const std::filesystem::path& url, const ScanPipelineContext& ctx,
                        const DecodeOutcome& audio) {
    // The header facts of an unfit file describe what it should hold, so nothing else is believed.
    if (audio.unfit)
        track.failureReason = audio.failure;
    else
        track.skippedAnalyses.push_back("Audio analysis skipped: " + audio.failure);
    ctx.analysers.logger->warn("audio-analysis-fail",
                               {{"path", KestruneSupport::storedPathText(url)}, {"reason", audio.failure}});
}

void processNew(const std::filesystem::path& url, const FileFingerprint& identity,
                const ScanPipelineContext& ctx) {
    Track track = newTrack(identity, ctx);
    const bool sharedDecode = wantsSharedDecode(ctx);
    std::optional<FFmpegSourceReader> opened;
    // The file is opened ahead only when a decode will use the reader; otherwise the extractor
    // opens it for itself.
    const std::optional<ExtractedMetadata> facts = sharedDecode ? openOnce(url, ctx, opened) : std::nullopt;

    // Metadata: a failure ends the file as a failed track.
    try {
        // Falls back to a separate read when the shared opening gave no facts; an error from that
        // read ends the file here.
        applyMetadata(track, facts ? *facts : ctx.analysers.metadataExtractor->extract(url));
    } catch (...) {
        finishUnreadable(std::move(track), url, describe(std::current_exception()), ctx);
        return;
    }

    // Needs the codec that applyMetadata has just set. A header that cannot be parsed is no error:
    // the track goes on without those facts.
    if (track.codec == AudioCodec::mp3)
        if (auto parsed = ctx.analysers.mp3HeaderParser->parse(url))
            applyEncoderFacts(track, *parsed);

    // Goes out before the slow decode, so a receiver can show the file early. It is a copy without
    // a grade from this scan, since analysis goes on with the original.
    ctx.channel.send(ScanEvents::FileFingerprinted{track});

    // The cut-off windows come out of the shared decode where there is one and it reads them as the
    // analyser's own decoder would: one pass over the file instead of a second opening and seeks.
    const bool windowsFromDecode =
        ctx.switches.spectralAnalysisEnabled && sharedDecode &&
        ctx.analysers.qualityAnalyzer->decoder().settings() == ctx.decoder.settings();
    DecodeOutcome audio;
    if (sharedDecode)
        decodeOnce(url, ctx, opened, windowsFromDecode, audio);

    Measured measured;
    // Runs after the decode, whose windows it may use, and also when that decode failed.
    if (ctx.switches.spectralAnalysisEnabled)
        measured.cutoff = measureCutoff(track, url, ctx, audio);
    if (sharedDecode) {
        // Results are taken only from a decode without failure; `decoded` is then set, because
        // decodeOnce fills it before it starts.
        if (!audio.failure.empty())
            recordAudioFailure(track, url, ctx, audio);
        else
            storeAudioAnalyses(track, url, ctx, *audio.decoded, measured);
    }

    // Comes last because the grade has to take in the measurements as well as any failure reason
    // set above. The notes it returns go into the log line.
    const Grader::Verdict verdict = Grader::apply(track, ctx.settings);
    writeTrackLine(*ctx.analysers.logger, url, track, measured, verdict.notes);
    ctx.summary.record(track.grade, track.failureReason.has_value());
    ctx.channel.send(ScanEvents::FileFinished{std::move(track)});
}

} // namespace

void ScanPipeline::process(const std::filesystem::path& url, const ScanPipelineContext& ctx) {
    // Without an identity there is neither a cache key nor a track, so the file ends as FileFailed
    // with only its path and the error.
    const std::optional<FileFingerprint> identity = FileFingerprint::read(url);
    if (!identity) {
        ctx.analysers.logger->error("Unreadable file", {{"path", KestruneSupport::storedPathText(url)}});
        ctx.summary.recordFailure();
        ctx.channel.send(ScanEvents::FileFailed{url, AnalyserError::fileUnreadable(url)});
        return;
    }
    // An empty cache, as on a first scan, saves the lookup.
    if (!ctx.cache.empty())
        if (auto hit = ctx.cache.find(*identity); hit != ctx.cache.end()) {
            processCached(url, hit->second, ctx);
            return;
        }
    processNew(url, *identity, ctx);
}

} // namespace KestruneCore
