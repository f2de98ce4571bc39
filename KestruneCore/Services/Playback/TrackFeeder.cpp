/*
 * Runs a worker thread that reads the file, turns it into stereo at the mixer's rate and queues it
 * as blocks for the track voice. Callers leave requests under mutex_, and run() picks them up and
 * calls produce() until the segment is fully queued. latestEpoch_ repeats the newest request as an
 * atomic, so produce() can notice a replacement without the lock. The mixer should already hold an
 * epoch when its blocks arrive, since it drops blocks of any other.
 */
#include "KestruneCore/Services/Playback/TrackFeeder.h"

#include "KestruneCore/Services/Analysis/AudioFileReader.h"
#include "KestruneCore/Services/Playback/AudioMixer.h"
#include "KestruneSupport/DebugLog.h"

#include <algorithm>
#include <chrono>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace KestruneCore {

namespace {

// File frames decoded per read: small enough that a new segment's first block comes quickly.
constexpr std::int64_t kReadFrames = 4096;

} // namespace

// thread_ is declared last in the class, so every member that run() touches is constructed before
// the thread starts.
TrackFeeder::TrackFeeder(AudioMixer& mixer) : mixer_(mixer), thread_([this] { run(); }) {}

TrackFeeder::~TrackFeeder() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    // The join comes before the resampler is freed, because the worker uses swr_ until it exits.
    thread_.join();
    swr_free(&swr_);
}

void TrackFeeder::setReader(std::shared_ptr<AudioFileReader> reader) {
    {
        std::lock_guard lock(mutex_);
        // The reader is only parked here. The worker swaps it in between calls to produce(), so a
        // read in progress keeps its file.
        nextReader_ = std::move(reader);
        readerChanged_ = true;
        requestActive_ = false;
        // With the top bit set the value equals no epoch below 2^63, so produce() leaves its loop
        // at the next check.
        latestEpoch_.store(requestEpoch_ | (1ull << 63), std::memory_order_release);
    }
    wake_.notify_all();
}

// Each segment needs a new, nonzero epoch: run() recognises a request by its difference from the
// last one taken, which begins at 0.
void TrackFeeder::start(std::uint64_t epoch, std::int64_t fromFrame) {
    {
        std::lock_guard lock(mutex_);
        requestEpoch_ = epoch;
        requestFrame_ = fromFrame;
        requestActive_ = true;
        latestEpoch_.store(epoch, std::memory_order_release);
    }
    wake_.notify_all();
}

void TrackFeeder::cancel(std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    // A cancel that arrives after a newer start must not stop the newer segment.
    if (requestEpoch_ == epoch) {
        requestActive_ = false;
        latestEpoch_.store(epoch | (1ull << 63), std::memory_order_release);
    }
}

// Also returns true when another request has replaced this epoch or the feeder is quitting, so
// true alone does not prove that audio is queued.
bool TrackFeeder::waitReady(std::uint64_t epoch, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return ready_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return readyEpoch_ == epoch || requestEpoch_ != epoch || quit_; });
}

void TrackFeeder::run() {
    std::uint64_t working = 0;
    bool active = false;
    for (;;) {
        std::int64_t from = 0;
        bool fresh = false;
        {
            std::unique_lock lock(mutex_);
            // The output thread frees blocks without telling anyone: look again now and then.
            wake_.wait_for(lock, std::chrono::milliseconds(10), [&] {
                return quit_ || readerChanged_ || (requestActive_ && requestEpoch_ != working);
            });
            if (quit_)
                return;
            // The reader change is handled before the request. When setReader and start both came
            // since the last pass, the old segment is stopped first and the new one then begins on
            // the new file.
            if (readerChanged_) {
                reader_ = std::move(nextReader_);
                readerChanged_ = false;
                active = false;
            }
            if (requestEpoch_ != working) {
                working = requestEpoch_;
                active = requestActive_;
                from = requestFrame_;
                fresh = active;
            } else if (!requestActive_) {
                active = false;
            }
        }
        if (!active)
            continue;
        if (fresh) {
            // Converted samples and resampler history of the previous segment must not leak into
            // this one.
            pendingOut_.clear();
            pendingOffset_ = 0;
            resetResampler();
            if (!reader_ || !reader_->seek(from)) {
                if (reader_)
                    KestruneSupport::DebugLog::shared().log(
                        "Player", "Could not position the file at frame " + std::to_string(from));
                // An empty last block ends the segment at once.
                pushBlocks(working, true);
                active = false;
                // Waiters are told about the failure too, so waitReady does not have to run into
                // its timeout.
                std::lock_guard lock(mutex_);
                readyEpoch_ = working;
                ready_.notify_all();
                continue;
            }
        }
        active = produce(working);
    }
}

bool TrackFeeder::produce(std::uint64_t epoch) {
    bool readyTold = false;
    // Reports readiness at most once per call, so the lock is not taken again for every block.
    auto tellReady = [&] {
        if (readyTold)
            return;
        readyTold = true;
        std::lock_guard lock(mutex_);
        readyEpoch_ = epoch;
        ready_.notify_all();
    };
    while (latestEpoch_.load(std::memory_order_acquire) == epoch) {
        const std::size_t frames = (pendingOut_.size() - pendingOffset_) / AudioMixer::kChannels;
        // Less than one block is left over, so read more first; pushBlocks without flushAll would
        // queue nothing.
        if (frames < static_cast<std::size_t>(AudioMixer::TrackBlock::kFrames)) {
            fileChunk_.clear();
            const std::int64_t got = reader_->read(kReadFrames, fileChunk_);
            if (got <= 0) {
                if (reader_->failed())
                    KestruneSupport::DebugLog::shared().log("Player",
                                                            "The file could not be read to its end");
                convert({}, 0);
                // If the ring fills before the end mark is in, the result is true and run() calls
                // again to queue the rest.
                const bool done = pushBlocks(epoch, true);
                tellReady();
                return !done;
            }
            convert(fileChunk_, got);
            continue;
        }
        if (!pushBlocks(epoch, false)) {
            // A full ring counts as ready: while nothing is rendering no block gets freed, and a
            // waiter would otherwise wait for nothing.
            tellReady();
            return true; // ring full: come back later
        }
        tellReady();
    }
    return false;
}

void TrackFeeder::resetResampler() {
    swr_free(&swr_);
    swrInRate_ = 0;
    // With equal rates swr_ stays null, and convert() copies the samples straight through.
    if (!reader_ || reader_->sampleRate() == mixer_.sampleRate())
        return;
    // Both sides are stereo because convert() has already reduced the file's channels before
    // resampling.
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&swr_, &stereo, AV_SAMPLE_FMT_FLT, mixer_.sampleRate(), &stereo,
                            AV_SAMPLE_FMT_FLT, reader_->sampleRate(), 0, nullptr) < 0 ||
        swr_init(swr_) < 0) {
        KestruneSupport::DebugLog::shared().log("Player", "No resampler for " +
                                                              std::to_string(reader_->sampleRate()) + " Hz");
        swr_free(&swr_);
        return;
    }
    swrInRate_ = reader_->sampleRate();
}

// File frames (any channel count) to stereo at the output rate, appended to pendingOut_; an
// empty input flushes the resampler at the end of the file.
void TrackFeeder::convert(const std::vector<float>& interleaved, std::int64_t frames) {
    const int channels = reader_ ? reader_->channels() : 2;
    stereo_.resize(static_cast<std::size_t>(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) {
        const float* src =
            interleaved.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(channels);
        // Mono goes to both sides; beyond two channels the front pair plays.
        stereo_[static_cast<std::size_t>(i) * 2] = src[0];
        stereo_[static_cast<std::size_t>(i) * 2 + 1] = channels > 1 ? src[1] : src[0];
    }
    if (pendingOffset_ > 0 && pendingOffset_ == pendingOut_.size()) {
        pendingOut_.clear();
        pendingOffset_ = 0;
    }
    if (swr_ == nullptr) {
        pendingOut_.insert(pendingOut_.end(), stereo_.begin(), stereo_.end());
        return;
    }
    // The output size is known only after the conversion, so room is made for the upper bound plus
    // a margin and then cut back to what was written.
    const int capacity = swr_get_out_samples(swr_, static_cast<int>(frames)) + 32;
    const std::size_t base = pendingOut_.size();
    pendingOut_.resize(base + static_cast<std::size_t>(capacity) * 2);
    auto* dst = reinterpret_cast<std::uint8_t*>(pendingOut_.data() + base);
    const auto* src = reinterpret_cast<const std::uint8_t*>(stereo_.data());
    // A null input makes libswresample give out the samples it still holds back.
    const int got = swr_convert(swr_, &dst, capacity, frames > 0 ? &src : nullptr, static_cast<int>(frames));
    // A negative result is an error code, and it appends nothing.
    pendingOut_.resize(base + static_cast<std::size_t>(std::max(got, 0)) * 2);
}

// Moves whole blocks (and with flushAll the rest, then the end mark) into the ring. False when
// the ring filled before that was done.
bool TrackFeeder::pushBlocks(std::uint64_t epoch, bool flushAll) {
    constexpr std::size_t kBlock = AudioMixer::TrackBlock::kFrames;
    for (;;) {
        const std::size_t available = (pendingOut_.size() - pendingOffset_) / AudioMixer::kChannels;
        if (available < kBlock && !flushAll)
            return true;
        AudioMixer::TrackBlock* block = mixer_.beginTrackBlock();
        if (block == nullptr)
            return false;
        const std::size_t take = std::min(available, kBlock);
        std::copy_n(pendingOut_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_),
                    take * AudioMixer::kChannels, block->samples.begin());
        pendingOffset_ += take * AudioMixer::kChannels;
        block->epoch = epoch;
        block->frames = static_cast<int>(take);
        // Marks the block that takes the final samples: 2500 frames go out as 1024, 1024 and 452,
        // the third being last. With exactly 1024 left no extra empty block follows, and with none
        // left a single empty one carries the mark.
        block->last = flushAll && available <= kBlock;
        mixer_.commitTrackBlock();
        if (block->last)
            return true;
        // Consumed samples are erased only once they exceed half the buffer, which avoids moving
        // the remainder after every block. From 4096 frames the erase comes after the third block.
        if (pendingOffset_ * 2 > pendingOut_.size()) {
            pendingOut_.erase(pendingOut_.begin(),
                              pendingOut_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_));
            pendingOffset_ = 0;
        }
    }
}

} // namespace KestruneCore
