/*
 * Pulls frames from the mixer on the caller's own thread, in runs of at most one period, and
 * optionally keeps them. start() must come first, and the mixer must outlive its use here because
 * only a pointer is held.
 */
#include "KestruneCore/Services/Playback/NullAudioOutput.h"

#include "KestruneCore/Services/Playback/AudioMixer.h"

#include <algorithm>

namespace KestruneCore {

NullAudioOutput::NullAudioOutput(int sampleRate, bool record) : sampleRate_(sampleRate), record_(record) {}

bool NullAudioOutput::start(AudioMixer& mixer) {
    mixer_ = &mixer;
    mixer.setWaitsForTrack(true);
    return true;
}

void NullAudioOutput::render(std::int64_t frames, std::int64_t period) {
    if (mixer_ == nullptr || period <= 0)
        return;
    buffer_.resize(static_cast<std::size_t>(period) * AudioMixer::kChannels);
    while (frames > 0) {
        // The last run may be short: 1200 frames at period 512 render as 512, 512 and 176.
        const std::int64_t n = std::min(frames, period);
        mixer_->render(buffer_.data(), n);
        if (record_)
            recorded_.insert(recorded_.end(), buffer_.begin(),
                             buffer_.begin() + static_cast<std::ptrdiff_t>(n * AudioMixer::kChannels));
        frames -= n;
    }
}

} // namespace KestruneCore
