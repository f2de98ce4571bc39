/*
 * Mixes a track voice and a click voice into interleaved stereo, both placed by the count of
 * output frames rendered so far. Track audio comes through a ring of blocks tagged with an epoch,
 * and render() plays only blocks of the current epoch, so changing the epoch drops whatever was
 * queued before. Click schedules travel as pointers: pending until render() takes them, then
 * active, then on a retired list that the control side frees. The output thread therefore never
 * deletes a schedule itself.
 */
#include "KestruneCore/Services/Playback/AudioMixer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace KestruneCore {

AudioMixer::AudioMixer(int sampleRate)
    : sampleRate_(sampleRate), ring_(std::make_unique<TrackBlock[]>(kRingBlocks)) {}

// The pending, active and retired schedules are separate sets, so each is deleted once. No render
// may be running by now, since activeClicks_ is read here without synchronisation.
AudioMixer::~AudioMixer() {
    delete pendingClicks_.exchange(nullptr);
    delete activeClicks_;
    freeRetired();
}

AudioMixer::TrackBlock* AudioMixer::beginTrackBlock() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    // head_ and tail_ only count up, and the modulo picks the slot. With head 70 and tail 6 the
    // difference is 64 and the ring is full; with tail 7 slot 70 % 64 = 6 is free.
    if (head - tail_.load(std::memory_order_acquire) >= kRingBlocks)
        return nullptr;
    return &ring_[head % kRingBlocks];
}

void AudioMixer::commitTrackBlock() {
    // The release pairs with the acquire load of head_ in renderTrack, so the block's contents are
    // visible before the block counts as queued.
    head_.fetch_add(1, std::memory_order_release);
}

void AudioMixer::holdTrack(std::uint64_t epoch) {
    startTrack(epoch, kNever);
}

void AudioMixer::startTrack(std::uint64_t epoch, std::int64_t startFrame) {
    // The start is written before the epoch, so the output thread never pairs a new epoch with
    // an older start.
    trackStart_.store(startFrame, std::memory_order_release);
    trackEpoch_.store(epoch, std::memory_order_release);
}

AudioMixer::TrackTiming AudioMixer::trackTiming() const {
    TrackTiming t;
    t.epoch = trackEpoch_.load(std::memory_order_acquire);
    t.startFrame = trackStart_.load(std::memory_order_acquire);
    // The output thread stores endFrame_ before endEpoch_, so a matching epoch means the end frame
    // belongs to this segment. Otherwise endFrame stays kNever.
    if (endEpoch_.load(std::memory_order_acquire) == t.epoch)
        t.endFrame = endFrame_.load(std::memory_order_acquire);
    t.slipFrames = slip_.load(std::memory_order_acquire);
    return t;
}

void AudioMixer::render(float* out, std::int64_t frames) {
    if (frames <= 0)
        return;
    // Both voices add to the buffer, so it has to start from silence.
    std::memset(out, 0, static_cast<std::size_t>(frames) * kChannels * sizeof(float));
    const std::int64_t first = rendered_.load(std::memory_order_relaxed);
    renderTrack(out, first, frames);
    renderClicks(out, first, frames);
    rendered_.store(first + frames, std::memory_order_release);
}

void AudioMixer::renderTrack(float* out, std::int64_t first, std::int64_t frames) {
    const std::uint64_t epoch = trackEpoch_.load(std::memory_order_acquire);
    const std::int64_t start = trackStart_.load(std::memory_order_acquire);
    // The per-segment state resets only when the epoch changes. Calling startTrack with the epoch
    // already held just supplies the start frame.
    if (epoch != seenEpoch_) {
        seenEpoch_ = epoch;
        started_ = ended_ = false;
        slip_.store(0, std::memory_order_release);
    }
    // Blocks of earlier segments go, whatever this one does.
    auto front = [&]() -> TrackBlock* {
        for (;;) {
            const std::size_t tail = tail_.load(std::memory_order_relaxed);
            if (tail == head_.load(std::memory_order_acquire))
                return nullptr;
            TrackBlock* b = &ring_[tail % kRingBlocks];
            if (b->epoch == epoch)
                return b;
            // The offset counts into the block at the tail, so it must return to 0 whenever the
            // tail moves.
            tailOffset_ = 0;
            tail_.store(tail + 1, std::memory_order_release);
        }
    };
    auto pop = [&] {
        tailOffset_ = 0;
        tail_.fetch_add(1, std::memory_order_release);
    };
    // This runs before the early return so that a held segment still clears stale blocks;
    // otherwise they would keep the ring full and leave the feeder no room for the new segment.
    TrackBlock* block = front();
    if (ended_ || start == kNever)
        return;
    const std::int64_t end = first + frames;
    // A start inside this buffer leaves silence before it: with first 1000 and start 1200, mixing
    // begins 200 frames into out.
    std::int64_t f = std::max(first, start);
    if (f >= end)
        return;
    if (!started_) {
        // The render thread passed the start before it saw it: drop what should have sounded,
        // so that the track keeps its place on the clock (and the clicks stay on its beats).
        std::int64_t late = f - start;
        while (late > 0 && (block = front()) != nullptr) {
            // If 1300 frames are late and blocks hold 1024, the first block goes whole and the
            // second is entered at offset 276.
            const std::int64_t take = std::min<std::int64_t>(late, block->frames - tailOffset_);
            tailOffset_ += static_cast<int>(take);
            late -= take;
            if (tailOffset_ >= block->frames) {
                // The whole segment lay in the past, so it ends here without sounding.
                if (block->last) {
                    ended_ = true;
                    endFrame_.store(f, std::memory_order_release);
                    endEpoch_.store(epoch, std::memory_order_release);
                    pop();
                    return;
                }
                pop();
            }
        }
        started_ = true;
    }
    while (f < end) {
        block = front();
        if (block == nullptr && waitsForTrack_) {
            // The wait is bounded: if the feeder delivers nothing by the deadline, the voice slips
            // as it would on a live output.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while ((block = front()) == nullptr && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (block == nullptr) {
            // The feeder is behind: the voice slips rather than drop audio.
            slip_.fetch_add(end - f, std::memory_order_acq_rel);
            return;
        }
        const std::int64_t take = std::min<std::int64_t>(end - f, block->frames - tailOffset_);
        const float* src = block->samples.data() + static_cast<std::size_t>(tailOffset_) * kChannels;
        float* dst = out + static_cast<std::size_t>(f - first) * kChannels;
        for (std::int64_t i = 0; i < take * kChannels; ++i)
            dst[i] += src[i];
        tailOffset_ += static_cast<int>(take);
        f += take;
        // A block with no frames gets here with take 0, so an empty last block ends the segment at
        // f without adding sound.
        if (tailOffset_ >= block->frames) {
            // Read the flag before pop(), which gives the slot back to the feeder to overwrite.
            const bool last = block->last;
            pop();
            if (last) {
                ended_ = true;
                endFrame_.store(f, std::memory_order_release);
                endEpoch_.store(epoch, std::memory_order_release);
                return;
            }
        }
    }
}

void AudioMixer::renderClicks(float* out, std::int64_t first, std::int64_t frames) {
    if (ClickSchedule* next = pendingClicks_.exchange(nullptr, std::memory_order_acq_rel)) {
        if (activeClicks_ != nullptr) {
            activeClicks_->nextRetired_ = retiredClicks_.load(std::memory_order_relaxed);
            // A failed exchange writes the current list head into nextRetired_, so each retry is
            // already linked correctly. The other side takes the whole list at once and never
            // removes single nodes.
            while (!retiredClicks_.compare_exchange_weak(activeClicks_->nextRetired_, activeClicks_,
                                                         std::memory_order_acq_rel)) {
            }
        }
        activeClicks_ = next;
    }
    ClickSchedule* s = activeClicks_;
    if (s == nullptr)
        return;
    const std::int64_t end = first + frames;
    auto mix = [&](const std::vector<float>& sound, std::int64_t soundStart, std::int64_t from,
                   std::int64_t to) {
        for (std::int64_t f = from; f < to; ++f) {
            const float v = sound[static_cast<std::size_t>(f - soundStart)];
            float* dst = out + static_cast<std::size_t>(f - first) * kChannels;
            dst[0] += v;
            dst[1] += v;
        }
    };
    auto& ticks = s->ticks;
    // Ticks that ended before this buffer are passed for good, so the cost does not grow with the
    // schedule. A 1543-frame sound at frame 1000 is skipped once first reaches 2543.
    while (s->firstSounding_ < ticks.size()) {
        const auto& t = ticks[s->firstSounding_];
        if (t.frame + static_cast<std::int64_t>(t.sound->size()) > first)
            break;
        ++s->firstSounding_;
    }
    for (std::size_t k = s->firstSounding_; k < ticks.size() && ticks[k].frame < end; ++k) {
        const auto& t = ticks[k];
        const std::int64_t from = std::max(first, t.frame);
        const std::int64_t to = std::min(end, t.frame + static_cast<std::int64_t>(t.sound->size()));
        // The range is empty for a short tick that is already over while an earlier, longer one
        // still holds firstSounding_ back.
        if (from < to)
            mix(*t.sound, t.frame, from, to);
    }
    if (!s->loopSound.empty() && s->loopStart < end) {
        const auto bar = static_cast<std::int64_t>(s->loopSound.size());
        std::int64_t f = std::max(first, s->loopStart);
        while (f < end) {
            // The position in the bar comes from the clock alone, so no loop state is kept. With
            // loopStart 1000, a bar of 88200 and f 90000, phase is 800 and barStart 89200.
            const std::int64_t phase = (f - s->loopStart) % bar;
            const std::int64_t barStart = f - phase;
            const std::int64_t to = std::min(end, barStart + bar);
            mix(s->loopSound, barStart, f, to);
            f = to;
        }
    }
}

// Null becomes an empty schedule, because a null pendingClicks_ means "nothing new" to
// renderClicks and the old clicks would go on.
void AudioMixer::scheduleClicks(std::unique_ptr<ClickSchedule> schedule) {
    // A schedule the output thread never took is ours to free.
    delete pendingClicks_.exchange(schedule ? schedule.release() : new ClickSchedule,
                                   std::memory_order_acq_rel);
    freeRetired();
}

void AudioMixer::freeRetired() {
    ClickSchedule* s = retiredClicks_.exchange(nullptr, std::memory_order_acq_rel);
    while (s != nullptr) {
        ClickSchedule* next = s->nextRetired_;
        delete s;
        s = next;
    }
}

} // namespace KestruneCore
