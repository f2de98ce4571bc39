/*
 * Wraps the core player for the window: each command changes the core and then publishes, which
 * compares a fresh snapshot with the last one and emits a signal for what differs. While playing,
 * a timer does the same for the moving playhead. Files are opened and checked off the thread, and
 * a generation number, raised by each load and unload, tells a late result that it is no longer
 * wanted. State belongs to the window's thread; only the opening and the check run elsewhere.
 */
#include "App/Player/PlayerEngine.h"

#include "App/Shared/OffThread.h"

#include "App/Player/AudioSinkOutput.h"
#include "KestruneCore/Services/Analysis/AudioFileReader.h"

PlayerEngine::PlayerEngine(QObject* parent) : PlayerEngine(std::make_unique<AudioSinkOutput>(), parent) {}

PlayerEngine::PlayerEngine(std::unique_ptr<KestruneCore::AudioOutput> output, QObject* parent)
    : QObject(parent), core_(std::move(output)) {
    timer_.setInterval(33);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &PlayerEngine::tick);
    // The starting point for comparison, so that the first publish reports changes only.
    published_ = snapshot();
}

PlayerEngine::~PlayerEngine() = default;

PlayerEngine::Snapshot PlayerEngine::snapshot() const {
    Snapshot s;
    if (const auto& t = core_.loadedTrack()) {
        s.track = t->id;
        s.path = t->fingerprint.absolutePath;
    }
    s.playing = core_.isPlaying();
    s.playhead = core_.playheadSeconds();
    s.duration = core_.durationSeconds();
    s.metronome = core_.metronomeEnabled();
    s.bpm = core_.metronomeBPM();
    s.beatOne = core_.beatOneOffsetSeconds();
    return s;
}

void PlayerEngine::publish() {
    const Snapshot now = snapshot();
    const Snapshot before = published_;
    // Stored before any signal goes out: a slot may call the player and so publish again, and that
    // inner call must compare with the new state, or it would repeat these changes.
    published_ = now;
    // Polling is needed only while the playhead moves; paused or stopped, the commands themselves
    // publish.
    if (now.playing)
        timer_.start();
    else
        timer_.stop();
    if (now.track != before.track || now.path != before.path)
        emit loadedTrackChanged();
    if (now.duration != before.duration)
        emit durationChanged(now.duration);
    if (now.playing != before.playing)
        emit isPlayingChanged(now.playing);
    if (now.playhead != before.playhead)
        emit playheadChanged(now.playhead);
    if (now.metronome != before.metronome || now.bpm != before.bpm || now.beatOne != before.beatOne)
        emit metronomeChanged();
}

void PlayerEngine::tick() {
    core_.refresh();
    publish();
}

void PlayerEngine::load(const KestruneCore::Track& requested) {
    KestruneCore::Track track = requested;
    // The source is asked only for a track that has a tempo but no beats; the copy takes them,
    // since the request is const.
    if (track.beats.empty() && track.bpm && beatGridSource_)
        track.beats = beatGridSource_(track);
    // If this load is number 5 and another follows, the counter stands at 6 when file 5 arrives,
    // and that file is dropped.
    const std::uint64_t generation = ++loadGeneration_;
    core_.stop();
    pendingLoad_ = track;
    playWhenLoaded_ = false;
    loadFailure_.reset();
    publish();
    // A file opening after the engine has gone lands nowhere.
    runOffThread(
        this, [track] { return KestruneCore::TrackPlayer::open(track); },
        [this, generation, track](KestruneCore::TrackPlayer::OpenedFile opened) {
            // A later load (or an unload) took over meanwhile: this file is not wanted.
            if (generation != loadGeneration_)
                return;
            // The pending load and any failure are settled before publishing, because slots read
            // isLoading() and loadFailure() during the signals.
            pendingLoad_.reset();
            core_.load(track, std::move(opened.reader));
            const bool loaded = core_.loadedTrack().has_value();
            if (loaded && playWhenLoaded_)
                core_.play();
            playWhenLoaded_ = false;
            if (!loaded)
                loadFailure_ = LoadFailure{track, QString::fromStdString(opened.failure.empty()
                                                                             ? "The file could not be played."
                                                                             : opened.failure)};
            publish();
            emit loadFinished(loaded);
        });
}

void PlayerEngine::reloadIfChanged(const KestruneCore::Track& track) {
    const std::uint64_t generation = loadGeneration_;
    runOffThread(
        this, [path = track.fingerprint.absolutePath] { return KestruneCore::FileFingerprint::read(path); },
        [this, generation, track](const std::optional<KestruneCore::FileFingerprint>& now) {
            // Another load since, or another track: that one is what the user asked for.
            const auto& loaded = core_.loadedTrack();
            // An empty reading differs from the loaded fingerprint too, so a file that can no
            // longer be read goes through load() as well.
            if (generation != loadGeneration_ || !loaded || loaded->id != track.id ||
                now == loaded->fingerprint)
                return;
            load(track);
        });
}

void PlayerEngine::play() {
    // Only noted for now; the core may still hold the previous track, which must not start. A
    // later pause() or stop() withdraws the note.
    if (pendingLoad_) {
        playWhenLoaded_ = true;
        return;
    }
    core_.play();
    publish();
}

void PlayerEngine::pause() {
    playWhenLoaded_ = false;
    core_.pause();
    publish();
}

void PlayerEngine::stop() {
    playWhenLoaded_ = false;
    core_.stop();
    publish();
}

void PlayerEngine::unload() {
    // Makes a file still being opened arrive as outdated, so it cannot undo the unload.
    ++loadGeneration_;
    pendingLoad_.reset();
    playWhenLoaded_ = false;
    loadFailure_.reset();
    core_.unload();
    publish();
}

void PlayerEngine::seek(double seconds) {
    core_.seek(seconds);
    publish();
}

void PlayerEngine::overrideTempo(double bpm, double beatOneSeconds) {
    core_.overrideTempo(bpm, beatOneSeconds);
    publish();
}

void PlayerEngine::setMetronomeEnabled(bool enabled) {
    core_.setMetronomeEnabled(enabled);
    publish();
}

void PlayerEngine::setMetronomeBPM(double bpm) {
    core_.setMetronomeBPM(bpm);
    publish();
}

void PlayerEngine::setBeatOneOffsetSeconds(double seconds) {
    core_.setBeatOneOffsetSeconds(seconds);
    publish();
}
