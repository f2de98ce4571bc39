#include "KestruneCore/Services/Analysis/AudioFileReader.h"

#include "KestruneCore/Services/Analysis/FFmpegSourceReader.h"

namespace KestruneCore {

// The playback reader is the scan's own positioned reader, so that both see the same frames.
class AudioFileReader::Impl {
public:
    explicit Impl(const std::filesystem::path& file) : reader(file, false) {}
    FFmpegSourceReader reader;
};

AudioFileReader::AudioFileReader(const std::filesystem::path& file) : impl_(std::make_unique<Impl>(file)) {}
AudioFileReader::~AudioFileReader() = default;
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;

int AudioFileReader::channels() const {
    return impl_->reader.channels();
}
int AudioFileReader::sampleRate() const {
    return impl_->reader.rate();
}
std::int64_t AudioFileReader::lengthFrames() const {
    return impl_->reader.length();
}
bool AudioFileReader::lengthReliable() const {
    return impl_->reader.lengthReliable();
}
std::int64_t AudioFileReader::position() const {
    return impl_->reader.position();
}
bool AudioFileReader::seek(std::int64_t frame) {
    return impl_->reader.seek(frame);
}
std::int64_t AudioFileReader::read(std::int64_t frames, std::vector<float>& interleaved) {
    return impl_->reader.read(frames, interleaved);
}
std::int64_t AudioFileReader::readInto(std::int64_t frames, float* interleaved) {
    return impl_->reader.readInto(frames, interleaved);
}
bool AudioFileReader::failed() const {
    return impl_->reader.failed();
}
bool AudioFileReader::endedShort() const {
    const FFmpegSourceReader& r = impl_->reader;
    // Containers whose length FFmpeg derives from what is there answer through their own bookkeeping.
    return r.failed() || (r.lengthReliable() && r.position() + r.truncationTolerance() < r.length()) ||
           r.containerSaysCutShort();
}

} // namespace KestruneCore
