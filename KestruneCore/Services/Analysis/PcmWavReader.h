#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace KestruneSupport {
class ReadOnlyFile;
} // namespace KestruneSupport

namespace KestruneCore {

// A RIFF/WAVE file of plain integer or float samples, read straight from its data chunk into
// interleaved float. It gives the frames FFmpeg's decode of the file gives (same count, same values,
// frame 0 the first sample), without the demuxer's and decoder's work per packet, which costs many
// times the read of the file itself.
//
// Not thread-safe: one thread reads at a time.
class PcmWavReader {
public:
    // The reader for `path`, or nullopt when the file is not a WAV of a layout this reader takes
    // (compressed, 64-bit or unusual sample sizes, a data chunk of unknown length or one longer than
    // the file holds): those are for the general reader. Throws nothing.
    static std::optional<PcmWavReader> open(const std::filesystem::path& path);

    ~PcmWavReader();
    PcmWavReader(PcmWavReader&&) noexcept;
    PcmWavReader& operator=(PcmWavReader&&) noexcept;

    int channels() const { return channels_; }
    int rate() const { return rate_; }
    std::int64_t length() const { return length_; }
    std::int64_t position() const { return position_; }
    // A read error stopped the stream before its end.
    bool failed() const { return failed_; }

    // The next read starts at `frame`; false past the end.
    bool seek(std::int64_t frame);
    // Writes up to `frames` interleaved frames to `dst`, which has room for them; fewer at the end or
    // after a read error. Returns the number written.
    std::int64_t readInto(std::int64_t frames, float* dst);

private:
    PcmWavReader() = default;

    std::unique_ptr<KestruneSupport::ReadOnlyFile> file_;
    bool float_ = false;
    int channels_ = 0;
    int rate_ = 0;
    int bytesPerSample_ = 0;
    std::int64_t dataOffset_ = 0;
    std::int64_t length_ = 0;
    std::int64_t position_ = 0;
    bool failed_ = false;
    std::vector<std::uint8_t> bytes_;
};

} // namespace KestruneCore
