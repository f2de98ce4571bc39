#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace KestruneCore {

// A file opened through FFmpeg for reading at its own rate and channels, as interleaved float, with
// sample-exact positioning: frame 0 is the first sample the decoder hands out from the start of the
// stream (after any encoder delay it drops), and a read after seek(n) gives the samples a decode from
// the top gives at frame n. The decoder and the playback reader both read files through it, so that
// they see the same frames.
//
// Not thread-safe: one thread reads at a time.
class FFmpegSourceReader {
public:
    // A decode that ends this much before the length the file declares lost audio.
    static constexpr double kTruncationToleranceSeconds = 0.25;

    // Sees the container once it is opened and its streams are found, before a packet is read: what
    // the container says of itself is taken from this one opening of the file.
    using ContainerView = std::function<void(AVFormatContext&)>;

    // Throws AnalyserError::fileUnreadable when the file cannot be opened or holds no audio, and
    // with requireSeekableWithLength also when it cannot be positioned in (see positionable()); and
    // what `view` throws.
    FFmpegSourceReader(const std::filesystem::path& path, bool requireSeekableWithLength,
                       const ContainerView& view = {});
    ~FFmpegSourceReader();
    FFmpegSourceReader(FFmpegSourceReader&&) noexcept;
    FFmpegSourceReader& operator=(FFmpegSourceReader&&) noexcept;

    // Positions in the file can be named and reached: it seeks, and its length and the timestamp
    // of its first sample are known.
    bool positionable() const;

    int channels() const { return channels_; }
    int rate() const { return rate_; }
    // The demuxer FFmpeg chose, by its short name ("mp3", "ogg", "wav", ...).
    bool isFormat(const char* name) const;
    // Length in frames: exact where the container says so (or the MP3's encoder header does), an
    // estimate otherwise (then lengthReliable() is false).
    std::int64_t length() const { return length_; }
    bool lengthReliable() const { return lengthReliable_; }
    // A read or decode error stopped the stream before its end.
    bool failed() const { return failed_; }
    // The frame the next read starts at.
    std::int64_t position() const { return pendingStart_ + static_cast<std::int64_t>(pendingOffset_); }
    // kTruncationToleranceSeconds in frames at this reader's rate.
    std::int64_t truncationTolerance() const;
    // A container whose length FFmpeg derives from what is there (Ogg, WAV) says by its own
    // bookkeeping that the file holds less than was written.
    bool containerSaysCutShort() const;

    // Positions the next read at `target`. Returns false when that position cannot be reached.
    bool seek(std::int64_t target);
    // Appends up to `frames` frames (interleaved) to `out`; fewer at the end of the stream or
    // after an error. Returns the number appended.
    std::int64_t read(std::int64_t frames, std::vector<float>& out);
    // Writes up to `frames` frames (interleaved) to `dst`, which has room for them; fewer at the end
    // of the stream or after an error. Returns the number written.
    std::int64_t readInto(std::int64_t frames, float* dst);

private:
    struct ReadLimit;
    struct FormatCloser {
        void operator()(AVFormatContext* c) const;
    };
    struct CodecCloser {
        void operator()(AVCodecContext* c) const;
    };
    struct PacketFreer {
        void operator()(AVPacket* p) const;
    };
    struct FrameFreer {
        void operator()(AVFrame* f) const;
    };

    void resetStream();
    bool skipTo(std::int64_t target);
    bool decodeNext();
    bool damagedPacket();
    void placeFrame(std::int64_t nextStart);

    std::filesystem::path path_;
    // Declared before fmt_ so that it outlives the demuxer, which holds its address.
    std::unique_ptr<ReadLimit> gap_;
    std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
    std::unique_ptr<AVCodecContext, CodecCloser> dec_;
    std::unique_ptr<AVPacket, PacketFreer> pkt_;
    std::unique_ptr<AVFrame, FrameFreer> frame_;
    int stream_ = -1;
    int rate_ = 0;
    int channels_ = 0;
    std::int64_t length_ = 0;
    bool lengthReliable_ = false;
    bool anchored_ = false;
    std::optional<std::int64_t> firstPts_;

    std::int64_t pendingStart_ = 0;
    std::size_t pendingFrames_ = 0;
    std::size_t pendingOffset_ = 0;
    bool positioned_ = false;
    bool draining_ = false;
    bool ended_ = false;
    bool failed_ = false;
    int consecutiveBadPackets_ = 0;
};

} // namespace KestruneCore
