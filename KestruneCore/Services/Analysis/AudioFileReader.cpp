#include "KestruneCore/Services/Analysis/AudioFileReader.h"

#include "KestruneCore/Services/Analysis/FFmpegSourceReader.h"
#include "KestruneCore/Services/Analysis/PcmWavReader.h"

#include <algorithm>
#include <variant>

namespace KestruneCore {

// The playback reader gives the scan's own frames: a plain PCM WAV straight from its data chunk (the
// frames FFmpeg gives it, without FFmpeg's work per packet), anything else through the scan's own
// positioned reader.
class AudioFileReader::Impl {
public:
    explicit Impl(const std::filesystem::path& file) : reader(open(file)) {}

    template <class Body> auto with(Body&& body) { return std::visit(body, reader); }
    template <class Body> auto with(Body&& body) const { return std::visit(body, reader); }

    std::variant<PcmWavReader, FFmpegSourceReader> reader;

private:
    static std::variant<PcmWavReader, FFmpegSourceReader> open(const std::filesystem::path& file) {
        if (auto wav = PcmWavReader::open(file))
            return std::move(*wav);
        return FFmpegSourceReader(file, false);
    }
};

AudioFileReader::AudioFileReader(const std::filesystem::path& file) : impl_(std::make_unique<Impl>(file)) {}
AudioFileReader::~AudioFileReader() = default;
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;

int AudioFileReader::channels() const {
    return impl_->with([](const auto& r) { return r.channels(); });
}
int AudioFileReader::sampleRate() const {
    return impl_->with([](const auto& r) { return r.rate(); });
}
std::int64_t AudioFileReader::lengthFrames() const {
    return impl_->with([](const auto& r) { return r.length(); });
}
bool AudioFileReader::lengthReliable() const {
    // A WAV data chunk that the file holds whole says exactly how many frames there are.
    const auto* general = std::get_if<FFmpegSourceReader>(&impl_->reader);
    return general == nullptr || general->lengthReliable();
}
std::int64_t AudioFileReader::position() const {
    return impl_->with([](const auto& r) { return r.position(); });
}
bool AudioFileReader::seek(std::int64_t frame) {
    return impl_->with([frame](auto& r) { return r.seek(frame); });
}
std::int64_t AudioFileReader::read(std::int64_t frames, std::vector<float>& interleaved) {
    // In steps, so that asking for more than the file holds never allocates for it.
    constexpr std::int64_t kStep = 1 << 16;
    const auto C = static_cast<std::size_t>(channels());
    std::int64_t done = 0;
    while (done < frames) {
        const std::int64_t want = std::min(frames - done, kStep);
        const std::size_t base = interleaved.size();
        interleaved.resize(base + static_cast<std::size_t>(want) * C);
        const std::int64_t got = readInto(want, interleaved.data() + base);
        interleaved.resize(base + static_cast<std::size_t>(got) * C);
        done += got;
        if (got < want)
            break;
    }
    return done;
}
std::int64_t AudioFileReader::readInto(std::int64_t frames, float* interleaved) {
    return impl_->with([&](auto& r) { return r.readInto(frames, interleaved); });
}
bool AudioFileReader::failed() const {
    return impl_->with([](const auto& r) { return r.failed(); });
}
bool AudioFileReader::endedShort() const {
    if (const auto* wav = std::get_if<PcmWavReader>(&impl_->reader))
        return wav->failed() || wav->position() < wav->length();
    const auto& r = std::get<FFmpegSourceReader>(impl_->reader);
    // Containers whose length FFmpeg derives from what is there answer through their own bookkeeping.
    return r.failed() || (r.lengthReliable() && r.position() + r.truncationTolerance() < r.length()) ||
           r.containerSaysCutShort();
}

} // namespace KestruneCore
