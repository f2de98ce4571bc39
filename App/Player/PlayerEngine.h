#pragma once

#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Playback/TrackPlayer.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The program's one player, shared by the player panel, the player bar, the track table and the
// duplicate finder's rows. It opens files off the window's thread (a hung mount never freezes
// the window) and publishes its state through signals; the playhead is read from the audio
// clock 30 times a second while playing.
class PlayerEngine : public QObject {
    Q_OBJECT
public:
    // Plays through the system's default sound device (silently when there is none).
    explicit PlayerEngine(QObject* parent = nullptr);
    explicit PlayerEngine(std::unique_ptr<KestruneCore::AudioOutput> output, QObject* parent = nullptr);
    ~PlayerEngine() override;

    // Stops whatever plays and loads the track at 0 without playing it. The file is opened in
    // the background; loadedTrack() changes when it is open (or becomes empty when it cannot
    // be). A play() meanwhile starts the track once it is open.
    void load(const KestruneCore::Track& track);
    // For a track asked for again while it is loaded: the file is looked at off the window's thread
    // and loaded anew when it is no longer the one loaded (rewritten, replaced by a FIFO, gone),
    // so that the player never plays on what the library no longer has. Nothing happens otherwise.
    void reloadIfChanged(const KestruneCore::Track& track);
    // Library lists leave beat grids out; a track without one asks this for it when loaded.
    using BeatGridSource = std::function<std::vector<double>(const KestruneCore::Track&)>;
    void setBeatGridSource(BeatGridSource source) { beatGridSource_ = std::move(source); }
    void play();
    void pause();
    void stop();
    void unload();
    void seek(double seconds);
    void overrideTempo(double bpm, double beatOneSeconds);
    void setMetronomeEnabled(bool enabled);
    void setMetronomeBPM(double bpm);
    void setBeatOneOffsetSeconds(double seconds);

    const std::optional<KestruneCore::Track>& loadedTrack() const { return core_.loadedTrack(); }
    bool isPlaying() const { return core_.isPlaying(); }
    double playheadSeconds() const { return core_.playheadSeconds(); }
    double durationSeconds() const { return core_.durationSeconds(); }
    bool metronomeEnabled() const { return core_.metronomeEnabled(); }
    double metronomeBPM() const { return core_.metronomeBPM(); }
    double beatOneOffsetSeconds() const { return core_.beatOneOffsetSeconds(); }
    // A load whose file is still being opened.
    bool isLoading() const { return pendingLoad_.has_value(); }
    // Why the last load found nothing to play, with the track it was for; none while a track is
    // loaded or loading, and after an unload.
    struct LoadFailure {
        KestruneCore::Track track;
        QString reason;
    };
    const std::optional<LoadFailure>& loadFailure() const { return loadFailure_; }

    KestruneCore::TrackPlayer& core() { return core_; }

signals:
    void loadedTrackChanged();
    void isPlayingChanged(bool playing);
    void playheadChanged(double seconds);
    void durationChanged(double seconds);
    void metronomeChanged();
    // A load finished (the track is loaded, or could not be).
    void loadFinished(bool loaded);

private:
    struct Snapshot {
        std::optional<KestruneSupport::UUID> track;
        std::string path;
        bool playing = false;
        double playhead = 0;
        double duration = 0;
        bool metronome = false;
        double bpm = 0;
        double beatOne = 0;
    };
    Snapshot snapshot() const;
    // Publishes what changed since the last call.
    void publish();
    void tick();

    KestruneCore::TrackPlayer core_;
    QTimer timer_;
    Snapshot published_;
    std::uint64_t loadGeneration_ = 0;
    std::optional<KestruneCore::Track> pendingLoad_;
    bool playWhenLoaded_ = false;
    BeatGridSource beatGridSource_;
    std::optional<LoadFailure> loadFailure_;
};
