#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct SwrContext;

namespace KestruneCore {

class AudioFileReader;
class AudioMixer;

// Decodes the loaded file ahead of the output on its own thread and hands the mixer's track
// voice blocks at the output's rate, in stereo. Reading, seeking and resampling never happen
// on the output thread, and a slow disk delays only this thread.
class TrackFeeder {
public:
    explicit TrackFeeder(AudioMixer& mixer);
    ~TrackFeeder();
    TrackFeeder(const TrackFeeder&) = delete;
    TrackFeeder& operator=(const TrackFeeder&) = delete;

    // The file that later segments read from (null: none). The feeder takes it over.
    void setReader(std::shared_ptr<AudioFileReader> reader);
    // Starts segment `epoch`: the file from `fromFrame` to its end. Ends any earlier one.
    void start(std::uint64_t epoch, std::int64_t fromFrame);
    // Ends the current segment's decoding (its blocks stay until the mixer drops them).
    void cancel(std::uint64_t epoch);
    // Waits until the segment's first block is ready (or it proved empty); false on timeout.
    bool waitReady(std::uint64_t epoch, int timeoutMs);

private:
    void run();
    // Fills the mixer's free blocks for the working segment; false when it ended.
    bool produce(std::uint64_t epoch);
    void convert(const std::vector<float>& interleaved, std::int64_t frames);
    void resetResampler();
    bool pushBlocks(std::uint64_t epoch, bool flushAll);

    AudioMixer& mixer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ready_;
    bool quit_ = false;
    std::shared_ptr<AudioFileReader> nextReader_;
    bool readerChanged_ = false;
    std::uint64_t requestEpoch_ = 0;
    std::int64_t requestFrame_ = 0;
    bool requestActive_ = false;
    std::atomic<std::uint64_t> latestEpoch_{0};
    std::uint64_t readyEpoch_ = 0;

    // Feeder-thread state.
    std::shared_ptr<AudioFileReader> reader_;
    SwrContext* swr_ = nullptr;
    int swrInRate_ = 0;
    std::vector<float> fileChunk_;
    std::vector<float> stereo_;
    std::vector<float> pendingOut_;
    std::size_t pendingOffset_ = 0;

    std::thread thread_;
};

} // namespace KestruneCore
