#pragma once

#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Playback/AudioMixer.h"
#include "KestruneCore/Services/Playback/AudioOutput.h"
#include "KestruneCore/Services/Playback/TrackFeeder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <vector>

namespace KestruneCore {

class AudioFileReader;

// The player: one library track at a time on the output, with a metronome over it that clicks
// on the track's stored beats or on a looped 4/4 bar at a set tempo from a set first downbeat.
// Every position is in seconds from the start of the file, on the scan's own frame count, so
// that stored beats land on the samples they were found at.
//
// Used from one thread (the user interface's); the output and the feeder run on their own.
// Clicks are placed on the output's frame clock relative to the track's first frame, so they
// fall on the beats to the sample whatever the output's buffering.
class TrackPlayer {
public:
    explicit TrackPlayer(std::unique_ptr<AudioOutput> output);
    ~TrackPlayer();
    TrackPlayer(const TrackPlayer&) = delete;
    TrackPlayer& operator=(const TrackPlayer&) = delete;

    // A track's file opened for playing, or why it cannot be played, in plain words for the
    // player ("It is a FIFO.", "File contains no audio track.").
    struct OpenedFile {
        std::shared_ptr<AudioFileReader> reader;
        std::string failure;
    };
    // Opens a track's file for playing. It reads the file: call it off the user-interface thread.
    static OpenedFile open(const Track& track);
    // The same without the reason: null when the file cannot be opened.
    static std::shared_ptr<AudioFileReader> openFile(const Track& track) { return open(track).reader; }

    // Stops, then loads `track` at position 0 with the metronome set from its analysis. With a
    // null reader (the file could not be opened) nothing is loaded afterwards.
    void load(const Track& track, std::shared_ptr<AudioFileReader> reader);
    // The same, opening the file here.
    void load(const Track& track);
    // Plays from the seek point. Nothing happens when nothing is loaded, nothing is left to play
    // from the seek point, or the output cannot run.
    void play();
    // Stops and keeps the heard position as the seek point.
    void pause();
    // Stops and returns to 0; the track stays loaded.
    void stop();
    void unload();
    // Clamped to 0...duration (not-a-number: 0); playing goes on from there.
    void seek(double seconds);
    // The metronome becomes the bar loop at this tempo from this first downbeat, until the
    // next load.
    void overrideTempo(double bpm, double beatOneSeconds);
    void setMetronomeEnabled(bool enabled);
    void setMetronomeBPM(double bpm);
    void setBeatOneOffsetSeconds(double seconds);

    // Reads the clock: updates the playhead and ends a playback that has been heard to the end
    // of the file. The owner calls it about 30 times a second while playing.
    void refresh();

    const std::optional<Track>& loadedTrack() const { return loadedTrack_; }
    bool isPlaying() const { return isPlaying_; }
    double playheadSeconds() const { return playheadSeconds_; }
    double durationSeconds() const { return durationSeconds_; }
    bool metronomeEnabled() const { return metronomeEnabled_; }
    double metronomeBPM() const { return metronomeBPM_; }
    double beatOneOffsetSeconds() const { return beatOneOffsetSeconds_; }
    bool metronomeUsesDetectedBeats() const { return metronomeUsesDetectedBeats_; }
    std::uint64_t scheduleGeneration() const { return scheduleGeneration_; }
    // The position heard now (the output's latency taken off), within 0...duration.
    double currentPositionSeconds() const;

    AudioOutput& output() { return *output_; }

private:
    bool ensureOutput();
    void stopTrackVoice();
    void stopClicks();
    bool scheduleTrack(std::int64_t fromFrame);
    void restartMetronome();
    // Output frame at which file time `seconds` of the running segment sounds.
    std::int64_t outputFrameOf(double seconds, const AudioMixer::TrackTiming& timing) const;
    // Position of the segment at output frame `frame`; the seek point when no segment runs.
    double positionAtFrame(std::int64_t frame) const;

    AudioMixer mixer_;
    TrackFeeder feeder_;
    std::unique_ptr<AudioOutput> output_;
    bool outputStarted_ = false;

    std::shared_ptr<AudioFileReader> file_;
    double fileRate_ = 0;
    std::int64_t fileLength_ = 0;

    std::uint64_t scheduleGeneration_ = 0;
    std::uint64_t voiceEpoch_ = 0;
    bool segmentRunning_ = false;
    std::optional<Track> loadedTrack_;
    bool isPlaying_ = false;
    double playheadSeconds_ = 0;
    double durationSeconds_ = 0;
    bool metronomeEnabled_ = false;
    double metronomeBPM_ = 128;
    double beatOneOffsetSeconds_ = 0;
    std::int64_t trackStartSeekFrame_ = 0;
    double trackStartSeekSeconds_ = 0;
    std::vector<double> beats_;
    bool metronomeUsesDetectedBeats_ = true;
    std::vector<float> clickNormal_;
    std::vector<float> clickDown_;
};

} // namespace KestruneCore
