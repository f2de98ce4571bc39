#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace KestruneCore {

// Clicks for the click voice: sounds placed at absolute output frames, and optionally one bar
// repeated from a frame on. Sounds are mono (both channels get the same samples).
struct ClickSchedule {
    struct Tick {
        std::int64_t frame = 0;
        // Outlives the schedule (the engine keeps its click sounds for its whole life).
        const std::vector<float>* sound = nullptr;
    };
    // Ascending by frame.
    std::vector<Tick> ticks;
    std::int64_t loopStart = std::numeric_limits<std::int64_t>::max();
    std::vector<float> loopSound;

private:
    friend class AudioMixer;
    std::size_t firstSounding_ = 0;
    ClickSchedule* nextRetired_ = nullptr;
};

// The output's mixer: a track voice fed in blocks by a decoding thread, and a click voice.
// Time is the count of output frames rendered so far; every voice is placed on that clock.
//
// render() runs on the output's thread and takes no locks and allocates nothing: the control
// side publishes through atomics, the feeder through a single-producer ring of blocks.
class AudioMixer {
public:
    static constexpr int kChannels = 2;
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

    // One run of decoded track audio at the output's rate, interleaved stereo.
    struct TrackBlock {
        static constexpr int kFrames = 1024;
        std::uint64_t epoch = 0;
        int frames = 0;
        // The segment ends after this block.
        bool last = false;
        std::array<float, kFrames * kChannels> samples{};
    };

    explicit AudioMixer(int sampleRate);
    ~AudioMixer();
    AudioMixer(const AudioMixer&) = delete;
    AudioMixer& operator=(const AudioMixer&) = delete;

    int sampleRate() const { return sampleRate_; }

    // Output thread: mixes the next `frames` frames into `out` (interleaved stereo, overwritten).
    void render(float* out, std::int64_t frames);
    // Frames rendered so far: the frame the next render starts at.
    std::int64_t renderedFrames() const { return rendered_.load(std::memory_order_acquire); }

    // Feeder thread: a free block to fill, or null when the ring is full; then commit it.
    TrackBlock* beginTrackBlock();
    void commitTrackBlock();

    // Control thread. A segment is an epoch: blocks of other epochs are dropped. holdTrack makes
    // `epoch` current without sound (the feeder is still preparing it); startTrack lets it
    // sound from output frame `startFrame` on; a later epoch replaces (stops) it.
    void holdTrack(std::uint64_t epoch);
    void startTrack(std::uint64_t epoch, std::int64_t startFrame);

    struct TrackTiming {
        std::uint64_t epoch = 0;
        // Output frame of the segment's first sample; kNever while held.
        std::int64_t startFrame = kNever;
        // Frames the voice fell behind when the feeder could not keep up.
        std::int64_t slipFrames = 0;
        // Output frame after the segment's last sample, once the voice reached it.
        std::int64_t endFrame = kNever;
    };
    TrackTiming trackTiming() const;

    // For outputs that render offline (faster than real time): a track voice that runs out of
    // decoded audio waits for the feeder (up to a few seconds) instead of slipping. Set before
    // the first render.
    void setWaitsForTrack(bool waits) { waitsForTrack_ = waits; }

    // Replaces every click scheduled before; null silences the click voice.
    void scheduleClicks(std::unique_ptr<ClickSchedule> schedule);

private:
    void renderTrack(float* out, std::int64_t first, std::int64_t frames);
    void renderClicks(float* out, std::int64_t first, std::int64_t frames);
    void freeRetired();

    static constexpr std::size_t kRingBlocks = 64;

    const int sampleRate_;
    bool waitsForTrack_ = false;
    std::atomic<std::int64_t> rendered_{0};

    // Ring: the feeder writes blocks at head, the output thread reads at tail.
    std::unique_ptr<TrackBlock[]> ring_;
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
    int tailOffset_ = 0;

    std::atomic<std::uint64_t> trackEpoch_{0};
    std::atomic<std::int64_t> trackStart_{kNever};
    // Output-thread view of the segment, published for the control side.
    std::uint64_t seenEpoch_ = 0;
    bool started_ = false;
    bool ended_ = false;
    std::atomic<std::int64_t> slip_{0};
    std::atomic<std::int64_t> endFrame_{kNever};
    std::atomic<std::uint64_t> endEpoch_{0};

    std::atomic<ClickSchedule*> pendingClicks_{nullptr};
    ClickSchedule* activeClicks_ = nullptr;
    std::atomic<ClickSchedule*> retiredClicks_{nullptr};
};

} // namespace KestruneCore
