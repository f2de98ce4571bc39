/*
 * Feeds the mixer's stereo frames to the system's sound device. A sink on a thread of its own
 * pulls them through a small read-only device, which renders on demand, converts the samples to
 * the sink's format and notes how far the sound lags behind the mixer. Starting and stopping hand
 * their work to that thread and wait for it, so both must be called from another thread, and the
 * mixer must stay alive from start to stop.
 */
#include "App/Player/AudioSinkOutput.h"

#include "KestruneCore/Services/Playback/AudioMixer.h"
#include "KestruneSupport/DebugLog.h"

#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {} // namespace

// What the sink reads: the mixer's frames in the sink's sample format.
class MixerDevice : public QIODevice {
public:
    MixerDevice(KestruneCore::AudioMixer& mixer, const QAudioFormat& format,
                std::atomic<std::int64_t>& latency)
        : mixer_(mixer), format_(format), latency_(latency) {
        // Unbuffered: a read-ahead copy here would only add latency.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    // Set before the sink starts pulling; while it is null, reads still deliver frames but leave
    // the latency alone.
    void setSink(QAudioSink* sink) { sink_ = sink; }

protected:
    // Hands out whole frames only. A stereo float frame takes 8 bytes, so a request for 4100 bytes
    // yields 512 frames, or 4096 bytes, and one for less than a frame yields 0.
    qint64 readData(char* data, qint64 maxSize) override {
        const int bytesPerFrame = format_.bytesPerFrame();
        const qint64 frames = maxSize / bytesPerFrame;
        if (frames <= 0)
            return 0;
        // Grows to the largest request so far and is then reused, so that steady playback does not
        // allocate here.
        if (mix_.size() < static_cast<std::size_t>(frames) * 2)
            mix_.resize(static_cast<std::size_t>(frames) * 2);
        mixer_.render(mix_.data(), frames);
        const std::size_t samples = static_cast<std::size_t>(frames) * 2;
        if (format_.sampleFormat() == QAudioFormat::Float) {
            std::memcpy(data, mix_.data(), samples * sizeof(float));
        } else {
            // Without the clamp a mix above full scale would not fit 16 bits: 1.5 becomes 32767,
            // and 0.5 becomes 16383.
            auto* out = reinterpret_cast<qint16*>(data);
            for (std::size_t i = 0; i < samples; ++i)
                out[i] = static_cast<qint16>(std::clamp(mix_[i], -1.0f, 1.0f) * 32767.0f);
        }
        if (sink_ != nullptr) {
            // What waits in the device's buffer (and in the server behind it) is not heard yet.
            const qint64 queued = std::max<qint64>(0, sink_->bufferSize() - sink_->bytesFree());
            // With 512 frames just rendered and 12288 bytes queued at 8 bytes a frame, this stores
            // 512 + 1536 = 2048 frames.
            latency_.store(frames + queued / bytesPerFrame, std::memory_order_relaxed);
        }
        return frames * bytesPerFrame;
    }
    qint64 writeData(const char*, qint64) override { return -1; }
    qint64 bytesAvailable() const override { return 1 << 20; }

private:
    KestruneCore::AudioMixer& mixer_;
    QAudioFormat format_;
    std::atomic<std::int64_t>& latency_;
    QAudioSink* sink_ = nullptr;
    std::vector<float> mix_;
};

AudioSinkOutput::AudioSinkOutput() : device_(QMediaDevices::defaultAudioOutput()) {
    format_.setChannelCount(2);
    format_.setSampleRate(44100);
    format_.setSampleFormat(QAudioFormat::Float);
    if (device_.isNull())
        return;
    const int preferred = device_.preferredFormat().sampleRate();
    if (preferred > 0)
        format_.setSampleRate(preferred);
    if (!device_.isFormatSupported(format_))
        format_.setSampleFormat(QAudioFormat::Int16);
    thread_.setObjectName(QStringLiteral("audio output"));
    context_ = new QObject;
    context_->moveToThread(&thread_);
    thread_.start(QThread::TimeCriticalPriority);
}

// The sink has to go while its thread still runs, and the context only once the thread has ended.
// Without a device the thread was never started and the context is null, which these calls accept.
AudioSinkOutput::~AudioSinkOutput() {
    stop();
    thread_.quit();
    thread_.wait();
    delete context_;
}

bool AudioSinkOutput::start(KestruneCore::AudioMixer& mixer) {
    if (device_.isNull()) {
        KestruneSupport::DebugLog::shared().log("Player", "No audio output device: the player stays silent");
        return false;
    }
    if (running_)
        return true;
    if (!device_.isFormatSupported(format_)) {
        KestruneSupport::DebugLog::shared().log("Player",
                                                "The audio device takes neither float nor 16-bit stereo");
        return false;
    }
    // The sink and its device live on the output thread, where the sink's timer pulls.
    QMetaObject::invokeMethod(
        context_,
        [this, &mixer] {
            // The source knows its sink before the first pull, and the sink is deleted first, so
            // it never holds a dead source.
            source_ = new MixerDevice(mixer, format_, latency_);
            sink_ = new QAudioSink(device_, format_);
            source_->setSink(sink_);
            sink_->start(source_);
            running_ = sink_->error() == QAudio::NoError;
            if (!running_) {
                KestruneSupport::DebugLog::shared().log("Player", "The audio device could not be started");
                delete sink_;
                delete source_;
                sink_ = nullptr;
                source_ = nullptr;
            }
        },
        Qt::BlockingQueuedConnection);
    return running_;
}

void AudioSinkOutput::stop() {
    // A blocking call to a thread that is not running would never return.
    if (!thread_.isRunning() || sink_ == nullptr)
        return;
    QMetaObject::invokeMethod(
        context_,
        [this] {
            sink_->stop();
            delete sink_;
            delete source_;
            sink_ = nullptr;
            source_ = nullptr;
            running_ = false;
        },
        Qt::BlockingQueuedConnection);
}
