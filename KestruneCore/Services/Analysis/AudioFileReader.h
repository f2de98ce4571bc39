#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace KestruneCore {

// A file opened for playback at its own rate and channels, read in order from any frame. It is
// the scan's own decode: frame 0 is the first sample the scan saw (after the encoder delay and
// priming that the scan drops), so the beat times a scan stored land on the same samples here.
//
// Not thread-safe: one thread reads at a time.
class AudioFileReader {
public:
    // Throws AnalyserError::fileUnreadable when the file cannot be opened or holds no audio.
    explicit AudioFileReader(const std::filesystem::path& file);
    ~AudioFileReader();
    AudioFileReader(AudioFileReader&&) noexcept;
    AudioFileReader& operator=(AudioFileReader&&) noexcept;

    int channels() const;
    int sampleRate() const;
    // Length in frames: exact where the container says so (or the MP3's encoder header does),
    // an estimate otherwise (then lengthReliable() is false and reads may end before or after).
    std::int64_t lengthFrames() const;
    bool lengthReliable() const;
    // The frame the next read starts at.
    std::int64_t position() const;

    // Sample-exact: the next read starts at `frame`, with the samples a decode from the top
    // gives there. False when the file cannot be positioned there (past its end, damaged).
    bool seek(std::int64_t frame);
    // Appends up to `frames` interleaved frames; fewer at the end or after an error. Returns
    // the count appended.
    std::int64_t read(std::int64_t frames, std::vector<float>& interleaved);
    // The same into `interleaved`, which has room for `frames` frames: a caller that reuses one
    // buffer pays for no clearing of it.
    std::int64_t readInto(std::int64_t frames, float* interleaved);
    // A read or decode error stopped the stream before its end.
    bool failed() const;
    // The stream ended (or failed) short of the length the file declares, beyond the scan's
    // tolerance: what was read is not the whole file.
    bool endedShort() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace KestruneCore
