/*
 * Plays one loaded file through a mixer that the output pulls from, with metronome clicks laid on
 * the same frame clock. load() stores the reader, length and beats; play() and seek() go through
 * scheduleTrack(), which has the feeder decode from a file frame and gives the mixer a start
 * frame. restartMetronome() then converts file times to output frames using that timing, so it has
 * to follow scheduleTrack(). Stopping or starting the track voice takes a new voiceEpoch_, which
 * tells timing of an earlier segment from the current one. playheadSeconds_ advances during
 * playback only through refresh(), which also notices the end.
 */
#include "KestruneCore/Services/Playback/TrackPlayer.h"

#include "KestruneCore/Models/AnalyserError.h"
#include "KestruneCore/Services/Analysis/AudioFileReader.h"
#include "KestruneCore/Services/Playback/ClickSound.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/ReadOnlyFile.h"

#include <algorithm>
#include <cmath>

namespace KestruneCore {

namespace {

// Beats closer than this ahead of the playhead get no click: it could not sound in time.
constexpr double kMinimumClickLeadSeconds = 0.02;
// Bounds one beat schedule: at 128 BPM, 2048 ticks cover 2048 * 60 / 128 = 960 seconds from the
// playhead. Beats beyond that get clicks only after another restartMetronome().
constexpr std::size_t kMaxScheduledTicks = 2048;
// How long play() waits for the first decoded block before it starts the clock anyway.
constexpr int kFirstBlockWaitMs = 250;

} // namespace

// Members initialise in the order the class declares them: mixer_ reads the sample rate before
// `output` is moved into output_, and the clicks take their rate from the finished mixer_.
// `output` must not be null.
TrackPlayer::TrackPlayer(std::unique_ptr<AudioOutput> output)
    : mixer_(output->sampleRate()), feeder_(mixer_), output_(std::move(output)),
      clickNormal_(ClickSound::beatClick(mixer_.sampleRate())),
      clickDown_(ClickSound::downbeatClick(mixer_.sampleRate())) {
    ensureOutput();
}

// Scheduled ticks also hold pointers to clickNormal_ and clickDown_, which are destroyed before
// the mixer, so the stop belongs here in the body, ahead of any member's destruction.
TrackPlayer::~TrackPlayer() {
    // The output pulls from the mixer: it stops before the mixer and the feeder go.
    output_->stop();
}

// A running output is left alone, so load() and play() can both call this; play() thereby retries
// an output that failed to start earlier.
bool TrackPlayer::ensureOutput() {
    if (!output_->isRunning())
        outputStarted_ = output_->start(mixer_);
    return output_->isRunning();
}

namespace {

// "it is a FIFO" as a sentence of its own.
std::string sentence(std::string text) {
    // Only ASCII a to z is raised; text starting with anything else keeps its first character, and
    // empty text stays empty.
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z')
        text.front() = static_cast<char>(text.front() - 'a' + 'A');
    if (!text.empty() && text.back() != '.')
        text += '.';
    return text;
}

} // namespace

TrackPlayer::OpenedFile TrackPlayer::open(const Track& track) {
    const std::filesystem::path path = track.fingerprint.absolutePath;
    try {
        return {std::make_shared<AudioFileReader>(path), {}};
    } catch (const AnalyserError& e) {
        KestruneSupport::DebugLog::shared().log("Player",
                                                std::string("Cannot open for playing: ") + e.what());
        // Other kinds of error already carry a message fit for the player, so only the unreadable
        // case looks up its reason again.
        if (e.kind() != AnalyserError::Kind::fileUnreadable)
            return {nullptr, sentence(e.what())};
        // The error names the path; the player names the file already and says what is wrong.
        const auto reason = KestruneSupport::unreadableFileReason(path);
        return {nullptr, sentence(reason.value_or("The file could not be read as audio"))};
    }
}

void TrackPlayer::load(const Track& track) {
    load(track, openFile(track));
}

void TrackPlayer::load(const Track& track, std::shared_ptr<AudioFileReader> reader) {
    stop();
    if (!reader || reader->sampleRate() <= 0) {
        unload();
        return;
    }
    file_ = std::move(reader);
    feeder_.setReader(file_);
    fileRate_ = file_->sampleRate();
    fileLength_ = file_->lengthFrames();
    loadedTrack_ = track;
    // A negative length counts as 0, which keeps the upper limit used by seek() from falling below
    // 0.
    durationSeconds_ = static_cast<double>(std::max<std::int64_t>(fileLength_, 0)) / fileRate_;
    playheadSeconds_ = 0;
    trackStartSeekFrame_ = 0;
    trackStartSeekSeconds_ = 0;
    // stop() has cleared isPlaying_, so these two setters only store their values here; no clicks
    // are scheduled until play().
    setBeatOneOffsetSeconds(track.beatOneSeconds.value_or(0));
    setMetronomeBPM(track.bpm.value_or(128));
    beats_ = track.beats;
    metronomeUsesDetectedBeats_ = !beats_.empty();
    ensureOutput();
}

void TrackPlayer::play() {
    if (!file_)
        return;
    if (!ensureOutput())
        return;
    // Called during playback, play() starts over from the seek point, not from the position being
    // heard.
    stopTrackVoice();
    if (!scheduleTrack(trackStartSeekFrame_))
        return; // nothing left to play: not playing
    isPlaying_ = true;
    if (metronomeEnabled_)
        restartMetronome();
}

void TrackPlayer::pause() {
    // Read before stopTrackVoice(): once segmentRunning_ is false, the position falls back to the
    // old seek point and the progress since then would be lost.
    const double position = currentPositionSeconds();
    stopTrackVoice();
    stopClicks();
    playheadSeconds_ = position;
    trackStartSeekSeconds_ = position;
    if (file_)
        trackStartSeekFrame_ = static_cast<std::int64_t>(position * fileRate_);
    isPlaying_ = false;
}

void TrackPlayer::stop() {
    stopTrackVoice();
    stopClicks();
    isPlaying_ = false;
    playheadSeconds_ = 0;
    trackStartSeekFrame_ = 0;
    trackStartSeekSeconds_ = 0;
}

void TrackPlayer::unload() {
    stop();
    feeder_.setReader(nullptr);
    file_.reset();
    fileRate_ = 0;
    fileLength_ = 0;
    loadedTrack_.reset();
    playheadSeconds_ = 0;
    durationSeconds_ = 0;
}

void TrackPlayer::seek(double seconds) {
    if (!file_)
        return;
    const bool wasPlaying = isPlaying_;
    stopTrackVoice();
    stopClicks();
    // NaN is caught first because it would pass through both std::min and std::max, and converting
    // it to a frame number is undefined.
    double t = std::isnan(seconds) ? 0.0 : std::min(seconds, durationSeconds_);
    t = std::max(t, 0.0);
    trackStartSeekFrame_ = static_cast<std::int64_t>(t * fileRate_);
    trackStartSeekSeconds_ = t;
    playheadSeconds_ = t;
    if (!wasPlaying)
        return;
    if (!scheduleTrack(trackStartSeekFrame_)) {
        // At the very end nothing is left to play, so the player is not playing.
        isPlaying_ = false;
        return;
    }
    if (metronomeEnabled_)
        restartMetronome();
}

void TrackPlayer::overrideTempo(double bpm, double beatOneSeconds) {
    // Cleared before the setters, since each may restart the metronome at once and must already
    // take the bar loop branch.
    metronomeUsesDetectedBeats_ = false;
    setBeatOneOffsetSeconds(beatOneSeconds);
    setMetronomeBPM(bpm);
}

void TrackPlayer::setMetronomeEnabled(bool enabled) {
    metronomeEnabled_ = enabled;
    if (enabled) {
        if (isPlaying_)
            restartMetronome();
    } else {
        stopClicks();
    }
}

// While detected beats are in use the new tempo is stored, but the clicks stay on the beats.
void TrackPlayer::setMetronomeBPM(double bpm) {
    metronomeBPM_ = bpm;
    if (metronomeEnabled_ && isPlaying_)
        restartMetronome();
}

void TrackPlayer::setBeatOneOffsetSeconds(double seconds) {
    beatOneOffsetSeconds_ = seconds;
    if (metronomeEnabled_ && isPlaying_)
        restartMetronome();
}

void TrackPlayer::refresh() {
    if (!isPlaying_)
        return;
    // Taken before segmentRunning_ is cleared below, so at the end the playhead rests at the end
    // of the track instead of jumping to the seek point.
    playheadSeconds_ = currentPositionSeconds();
    const auto timing = mixer_.trackTiming();
    // The end counts once it has been heard, not merely rendered, hence the latency is subtracted.
    // The seek point is not moved, so a later play() repeats from where this segment began.
    if (segmentRunning_ && timing.epoch == voiceEpoch_ && timing.endFrame != AudioMixer::kNever &&
        mixer_.renderedFrames() - output_->latencyFrames() >= timing.endFrame) {
        segmentRunning_ = false;
        isPlaying_ = false;
        stopClicks();
    }
}

double TrackPlayer::currentPositionSeconds() const {
    if (!file_)
        return trackStartSeekSeconds_;
    const std::int64_t heard = mixer_.renderedFrames() - output_->latencyFrames();
    return std::min(positionAtFrame(heard), durationSeconds_);
}

double TrackPlayer::positionAtFrame(std::int64_t frame) const {
    const auto timing = mixer_.trackTiming();
    // Timing from another epoch, or without a start frame yet, says nothing about this segment, so
    // the seek point stands in.
    if (!segmentRunning_ || timing.epoch != voiceEpoch_ || timing.startFrame == AudioMixer::kNever)
        return trackStartSeekSeconds_;
    // With a start at frame 48000, a slip of 480 and a 48000 Hz mixer, frame 96480 gives 48000
    // played frames, one second past the seek point. Frames before the start come out negative and
    // are clamped to 0 below.
    std::int64_t played = frame - timing.startFrame - timing.slipFrames;
    if (timing.endFrame != AudioMixer::kNever)
        played = std::min(played, timing.endFrame - timing.startFrame - timing.slipFrames);
    return trackStartSeekSeconds_ +
           static_cast<double>(std::max<std::int64_t>(played, 0)) / mixer_.sampleRate();
}

std::int64_t TrackPlayer::outputFrameOf(double seconds, const AudioMixer::TrackTiming& timing) const {
    // Derived from the whole frame handed to the feeder, not from trackStartSeekSeconds_, which
    // may include a fraction of a frame. For a segment from 10 s starting at output frame 48000
    // without slip, a beat at 10.5 s lands on 48000 + 24000 = 72000 at 48000 Hz.
    const double segmentStart = static_cast<double>(trackStartSeekFrame_) / fileRate_;
    return timing.startFrame + timing.slipFrames +
           std::llround((seconds - segmentStart) * mixer_.sampleRate());
}

// The cancel needs the epoch the feeder was started with, so it comes before the increment; the
// hold then uses the new one.
void TrackPlayer::stopTrackVoice() {
    if (segmentRunning_)
        feeder_.cancel(voiceEpoch_);
    segmentRunning_ = false;
    mixer_.holdTrack(++voiceEpoch_);
}

void TrackPlayer::stopClicks() {
    mixer_.scheduleClicks(nullptr);
}

// Returns false before touching the epoch, mixer or feeder when no frames remain, so callers must
// stop the old voice themselves.
bool TrackPlayer::scheduleTrack(std::int64_t fromFrame) {
    if (fileLength_ - fromFrame <= 0)
        return false;
    ++scheduleGeneration_;
    const std::uint64_t epoch = ++voiceEpoch_;
    mixer_.holdTrack(epoch);
    feeder_.start(epoch, fromFrame);
    // The first block is decoded before the clock starts, so the track sounds from its first
    // frame on the frame the metronome counts from.
    feeder_.waitReady(epoch, kFirstBlockWaitMs);
    // The start frame is computed after the wait, because the output may go on rendering
    // meanwhile; a frame chosen earlier could already have passed.
    mixer_.startTrack(epoch, mixer_.renderedFrames() + output_->startLeadFrames());
    segmentRunning_ = true;
    return true;
}

void TrackPlayer::restartMetronome() {
    stopClicks();
    if (!metronomeEnabled_ || !isPlaying_ || !segmentRunning_)
        return;
    const auto timing = mixer_.trackTiming();
    if (timing.epoch != voiceEpoch_ || timing.startFrame == AudioMixer::kNever)
        return;
    // Where the track stands on the rendered clock (ahead of what is heard by the latency).
    const std::int64_t now = std::max(mixer_.renderedFrames(), timing.startFrame + timing.slipFrames);
    // Before the track's first frame, `now` is that first frame, so p equals the seek point.
    const double p = positionAtFrame(now);
    auto schedule = std::make_unique<ClickSchedule>();
    if (metronomeUsesDetectedBeats_ && !beats_.empty()) {
        for (std::size_t i = 0; i < beats_.size() && schedule->ticks.size() < kMaxScheduledTicks; ++i) {
            // With the playhead at 10.00 s, a beat at 10.01 s is skipped and one at 10.03 s is
            // kept. Skipped beats still count in i, so the accent stays on the same beats after a
            // seek.
            const double d = beats_[i] - p;
            if (d < kMinimumClickLeadSeconds)
                continue;
            schedule->ticks.push_back(
                {outputFrameOf(beats_[i], timing), i % 4 == 0 ? &clickDown_ : &clickNormal_});
        }
    } else {
        // Zero, negative and NaN tempos all fail the comparison and become 1 BPM, which keeps the
        // period finite and positive.
        const double tempo = metronomeBPM_ > 1 ? metronomeBPM_ : 1;
        const double period = 60.0 / tempo;
        const double barLength = 4 * period;
        schedule->loopSound = ClickSound::bar(period, mixer_.sampleRate());
        if (schedule->loopSound.empty())
            return;
        double s = beatOneOffsetSeconds_ >= 0 ? beatOneOffsetSeconds_ : 0.0;
        // Moves to the next bar line at or after p: at 120 BPM a bar lasts 2 s, so with the first
        // downbeat at 0.3 and p at 5.0, ceil(4.7 / 2) = 3 bars give 6.3.
        if (p > s + 0.001)
            s += barLength * std::ceil((p - s) / barLength);
        // Within a millisecond after a bar line the bar starts at once.
        schedule->loopStart = s > p ? outputFrameOf(s, timing) : now;
    }
    mixer_.scheduleClicks(std::move(schedule));
}

} // namespace KestruneCore
