#pragma once

#include "KestruneCore/Services/Playback/AudioOutput.h"

#include <vector>

namespace KestruneCore {

// An output without a device: frames are rendered only when the owner asks, so that what the
// mixer makes can be checked sample by sample, and played faster than real time.
class NullAudioOutput : public AudioOutput {
public:
    explicit NullAudioOutput(int sampleRate = 44100, bool record = false);

    int sampleRate() const override { return sampleRate_; }
    bool start(AudioMixer& mixer) override;
    bool isRunning() const override { return mixer_ != nullptr; }
    void stop() override { mixer_ = nullptr; }
    std::int64_t latencyFrames() const override { return 0; }
    std::int64_t startLeadFrames() const override { return 0; }

    // Renders `frames` frames in runs of `period`; nothing when not started.
    void render(std::int64_t frames, std::int64_t period = 512);
    // Everything rendered so far (interleaved stereo), when recording.
    const std::vector<float>& recorded() const { return recorded_; }
    void clearRecording() { recorded_.clear(); }

private:
    int sampleRate_;
    bool record_;
    AudioMixer* mixer_ = nullptr;
    std::vector<float> buffer_;
    std::vector<float> recorded_;
};

} // namespace KestruneCore
