#pragma once

#include <cstdint>

namespace KestruneCore {

class AudioMixer;

// Where the mixer's frames go: a sound device, or (for tests and measurements) nowhere.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // The rate the mixer must render at.
    virtual int sampleRate() const = 0;
    // Begins pulling frames from the mixer; false when nothing can play them.
    virtual bool start(AudioMixer& mixer) = 0;
    virtual bool isRunning() const = 0;
    virtual void stop() = 0;
    // Frames the mixer rendered that have not been heard yet (any thread).
    virtual std::int64_t latencyFrames() const = 0;
    // How far past the rendered clock a new voice starts, so that the output thread has not
    // passed its first frame by the time it sees it.
    virtual std::int64_t startLeadFrames() const = 0;
};

} // namespace KestruneCore
