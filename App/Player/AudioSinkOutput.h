#pragma once

#include "KestruneCore/Services/Playback/AudioOutput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QThread>

#include <atomic>

class QAudioSink;
class MixerDevice;

// The sound device's output: a QAudioSink in pull mode on a thread of its own, so that a busy
// window never starves the device. The sink pulls the mixer through a small device.
class AudioSinkOutput : public KestruneCore::AudioOutput {
public:
    // The system's default output device; without one nothing plays and start() fails.
    AudioSinkOutput();
    ~AudioSinkOutput() override;

    int sampleRate() const override { return format_.sampleRate(); }
    bool start(KestruneCore::AudioMixer& mixer) override;
    bool isRunning() const override { return running_.load(); }
    void stop() override;
    std::int64_t latencyFrames() const override { return latency_.load(std::memory_order_relaxed); }
    std::int64_t startLeadFrames() const override { return 256; }

private:
    QAudioDevice device_;
    QAudioFormat format_;
    QThread thread_;
    // Lives on the output thread: calls through it run there.
    QObject* context_ = nullptr;
    QAudioSink* sink_ = nullptr;
    MixerDevice* source_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<std::int64_t> latency_{0};
};
