#include "KestruneCore/Services/Analysis/AudioDecoder.h"
#include "KestruneCore/Services/Analysis/AudioFileReader.h"
#include "KestruneCore/Services/Analysis/MonoResampler.h"

#include "KestruneCore/Models/AnalyserError.h"
#include "KestruneCore/Services/Probe/MP3HeaderParser.h"
#include "KestruneSupport/ReadOnlyFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace KestruneCore {

namespace {

// Source audio read per step of a whole-file decode, in tenths of a second (rounded to whole frames as
// the loudness meter rounds its 100 ms hops, so that no hop's sum is split between two chunks): long
// enough to keep call overhead negligible, short enough that the chunk and the mono mix stay in the
// processor's own cache while every analyser reads them in turn.
constexpr std::int64_t kChunkTenths = 4;

// Audio decoded before a seek target so that codecs with inter-frame state (MP3 bit
// reservoir and overlap, AAC/Vorbis/Opus overlap and pre-roll) give the same samples as a
// decode from the start.
constexpr double kSeekPrerollSeconds = 0.5;

// Damaged packets in a row after which the rest of a file counts as unreadable.
constexpr int kMaxConsecutiveBadPackets = 8;

// A decode that ends this much before the length the file declares lost audio.
constexpr double kTruncationToleranceSeconds = 0.25;

// Bytes an MP3 stream may go on for without one frame in them before the rest counts as something other
// than audio. No frame is longer than a few kilobytes, and any stretch of bytes but a constant one (zeros,
// as a copy that was allocated ahead leaves) holds something that looks like a frame header every few
// kilobytes. FFmpeg's MP3 parser gathers such a stretch into one packet, so without this a file padded with
// gigabytes of zeros would be read, and held, whole, once per seek.
constexpr std::int64_t kMaxMP3BytesWithoutAFrame = 4 << 20;

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Converts frames [from, from+count) of one sample type into interleaved float.
template <class T, class Scale>
void convertFrames(const AVFrame* frame, bool planar, int channels, int from, int count, float* dst,
                   Scale scale) {
    const auto n = static_cast<std::size_t>(channels);
    if (planar) {
        for (std::size_t c = 0; c < n; ++c) {
            const T* src = reinterpret_cast<const T*>(frame->extended_data[c]) + from;
            for (int i = 0; i < count; ++i)
                dst[static_cast<std::size_t>(i) * n + c] = scale(src[i]);
        }
    } else {
        const T* src =
            reinterpret_cast<const T*>(frame->extended_data[0]) + static_cast<std::size_t>(from) * n;
        const std::size_t total = static_cast<std::size_t>(count) * n;
        for (std::size_t i = 0; i < total; ++i)
            dst[i] = scale(src[i]);
    }
}

// Writes frames [from, from+count) of a decoded frame to `dst` as interleaved float.
bool convertInterleaved(const AVFrame* frame, int channels, int from, int count, float* dst) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_FLT:
        convertFrames<float>(frame, planar, channels, from, count, dst, [](float v) { return v; });
        return true;
    case AV_SAMPLE_FMT_DBL:
        convertFrames<double>(frame, planar, channels, from, count, dst,
                              [](double v) { return static_cast<float>(v); });
        return true;
    case AV_SAMPLE_FMT_S16:
        convertFrames<std::int16_t>(frame, planar, channels, from, count, dst,
                                    [](std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
        return true;
    case AV_SAMPLE_FMT_S32:
        convertFrames<std::int32_t>(frame, planar, channels, from, count, dst, [](std::int32_t v) {
            return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
        });
        return true;
    case AV_SAMPLE_FMT_S64:
        convertFrames<std::int64_t>(frame, planar, channels, from, count, dst, [](std::int64_t v) {
            return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0));
        });
        return true;
    case AV_SAMPLE_FMT_U8:
        convertFrames<std::uint8_t>(frame, planar, channels, from, count, dst, [](std::uint8_t v) {
            return (static_cast<float>(v) - 128.0f) * (1.0f / 128.0f);
        });
        return true;
    default:
        return false;
    }
}

// Mean of the channels of an interleaved buffer (channels >= 2) into `out`, which has room for a
// value per frame: for each frame 0 + x0 / n + x1 / n + ... in channel order, float arithmetic. The sum
// starts from 0 so that a frame of negative zeros gives 0, as adding up into a zeroed buffer does.
std::span<const float> mixInto(std::span<const float> interleaved, int channels, float* out) {
    const auto n = static_cast<std::size_t>(channels);
    const std::size_t frames = interleaved.size() / n;
    const float scale = 1.0f / static_cast<float>(channels);
    const float* x = interleaved.data();
    if (n == 2) {
        for (std::size_t j = 0; j < frames; ++j)
            out[j] = (0.0f + scale * x[2 * j]) + scale * x[2 * j + 1];
    } else {
        for (std::size_t j = 0; j < frames; ++j)
            out[j] = 0.0f + scale * x[j * n];
        for (std::size_t c = 1; c < n; ++c)
            for (std::size_t j = 0; j < frames; ++j)
                out[j] += scale * x[j * n + c];
    }
    return {out, frames};
}

// An Ogg stream that was written to its end closes with a complete page flagged "end of
// stream". Ogg declares no length up front (FFmpeg reads it from the last page there is), so
// this is the only sign that a file was cut short.
bool oggEndsCleanly(const std::filesystem::path& path) {
    std::optional<ReadOnlyFile> file;
    try {
        file.emplace(path);
    } catch (const FileOpError&) {
        return false;
    }
    const std::int64_t size = file->size();
    if (size < 27)
        return false;
    // A page is at most 27 + 255 + 255 * 255 bytes.
    const std::int64_t tail = std::min<std::int64_t>(size, 27 + 255 + 255 * 255);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(tail));
    if (file->readAt(size - tail, buf) != buf.size())
        return false;
    const std::size_t n = buf.size();
    for (std::size_t p = n - 27 + 1; p-- > 0;) {
        if (std::memcmp(buf.data() + p, "OggS", 4) != 0 || buf[p + 4] != 0)
            continue;
        const std::size_t segments = buf[p + 26];
        if (p + 27 + segments > n)
            continue;
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i)
            body += buf[p + 27 + i];
        if (p + 27 + segments + body == n)
            return (buf[p + 5] & 0x04) != 0;
    }
    return false;
}

// RIFF/WAVE keeps the size of its sample data in the header; FFmpeg trusts the file size over
// it, so a cut file would look complete without this check.
bool wavDeclaresMoreThanItHolds(const std::filesystem::path& path) {
    std::optional<ReadOnlyFile> file;
    try {
        file.emplace(path);
    } catch (const FileOpError&) {
        return false;
    }
    auto le32 = [](const std::uint8_t* p) {
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    };
    const std::int64_t size = file->size();
    std::array<std::uint8_t, 12> head{};
    if (file->readAt(0, head) != head.size() || std::memcmp(head.data(), "RIFF", 4) != 0 ||
        std::memcmp(head.data() + 8, "WAVE", 4) != 0)
        return false;
    std::int64_t offset = 12;
    std::array<std::uint8_t, 8> chunk{};
    // A bounded walk: real files have a handful of chunks before "data".
    for (int i = 0; i < 64 && offset < size && file->readAt(offset, chunk) == chunk.size(); ++i) {
        const std::int64_t length = le32(chunk.data() + 4);
        if (std::memcmp(chunk.data(), "data", 4) == 0)
            // 0 and 0xFFFFFFFF mean "unknown" (streamed or RF64-style writers).
            return length != 0 && length != 0xFFFFFFFF && offset + 8 + length > size;
        offset += 8 + length + (length & 1);
    }
    return false;
}

// The file opened for reading at its own rate and channels, with sample-exact positioning.
class SourceReader {
public:
    SourceReader(const std::filesystem::path& path, bool requireSeekableWithLength) : path_(path) {
        // Damaged files are reported through our errors; FFmpeg's own chatter on stderr would
        // only flood the terminal during a scan.
        static std::once_flag quiet;
        std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
        // FFmpeg's own open would wait for ever on a FIFO: it gets only what opens as a regular file.
        if (auto reason = unreadableFileReason(path))
            throw AnalyserError::fileUnreadable(path, *reason);
        AVFormatContext* raw = avformat_alloc_context();
        if (raw == nullptr)
            throw AnalyserError::fileUnreadable(path);
        // Read while the demuxer looks for the next packet; a stretch without audio ends the stream.
        raw->interrupt_callback = {&ReadLimit::interrupted, gap_.get()};
        if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
            throw AnalyserError::fileUnreadable(path);
        fmt_.reset(raw);
        gap_->pb = &fmt_->pb;
        if (avformat_find_stream_info(fmt_.get(), nullptr) < 0)
            throw AnalyserError::fileUnreadable(path);
        const AVCodec* codec = nullptr;
        stream_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream_ < 0 || codec == nullptr)
            throw AnalyserError::fileUnreadable(path);
        for (unsigned i = 0; i < fmt_->nb_streams; ++i)
            if (static_cast<int>(i) != stream_)
                fmt_->streams[i]->discard = AVDISCARD_ALL;
        AVStream* st = fmt_->streams[stream_];
        dec_.reset(avcodec_alloc_context3(codec));
        if (!dec_ || avcodec_parameters_to_context(dec_.get(), st->codecpar) < 0)
            throw AnalyserError::fileUnreadable(path);
        // The scanner runs one decode per worker; threads inside the codec would oversubscribe.
        dec_->thread_count = 1;
        dec_->pkt_timebase = st->time_base;
        if (avcodec_open2(dec_.get(), codec, nullptr) < 0)
            throw AnalyserError::fileUnreadable(path);
        pkt_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!pkt_ || !frame_)
            throw AnalyserError::fileUnreadable(path);

        rate_ = dec_->sample_rate > 0 ? dec_->sample_rate : st->codecpar->sample_rate;
        channels_ = dec_->ch_layout.nb_channels > 0 ? dec_->ch_layout.nb_channels
                                                    : st->codecpar->ch_layout.nb_channels;
        if (rate_ <= 0 || channels_ <= 0)
            throw AnalyserError::fileUnreadable(path);

        if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
            length_ = av_rescale_q(st->duration, st->time_base, AVRational{1, rate_});
        } else if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0) {
            length_ = av_rescale_q(fmt_->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, rate_});
        }
        // A duration guessed from the bit rate says nothing about lost audio.
        lengthReliable_ = length_ > 0 && fmt_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
        // MP3 durations include the encoder's delay and padding, which the decoder drops; the
        // LAME extension says how many samples the stream really holds.
        if (isFormat("mp3")) {
            if (auto samples = MP3HeaderParser::gaplessSampleCount(path)) {
                length_ = *samples;
                lengthReliable_ = true;
            }
            gap_->limit = kMaxMP3BytesWithoutAFrame;
            gap_->restart();
        }

        // Frame 0 is the first sample the decoder hands out from the start of the stream
        // (after any encoder delay it drops). Its timestamp anchors positions after seeks.
        if (!decodeNext() && requireSeekableWithLength)
            throw AnalyserError::fileUnreadable(path);
        if (requireSeekableWithLength && !positionable())
            throw AnalyserError::fileUnreadable(path);
    }

    // Positions in the file can be named and reached: it seeks, and its length and the timestamp
    // of its first sample are known.
    bool positionable() const {
        const bool seekable = fmt_->pb == nullptr || (fmt_->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
        return seekable && length_ > 0 && firstPts_.has_value();
    }

    int channels() const { return channels_; }
    int rate() const { return rate_; }
    bool isFormat(const char* name) const {
        return fmt_->iformat && std::strcmp(fmt_->iformat->name, name) == 0;
    }
    std::int64_t length() const { return length_; }
    bool lengthReliable() const { return lengthReliable_; }
    // A read or decode error stopped the stream before its end.
    bool failed() const { return failed_; }
    std::int64_t position() const { return pendingStart_ + static_cast<std::int64_t>(pendingOffset_); }

    // Positions the next read at `target`. Returns false when that position cannot be reached.
    bool seek(std::int64_t target) {
        if (target < 0)
            return false;
        if (target >= position() && target - position() < rate_ * 2)
            return skipTo(target);
        AVStream* st = fmt_->streams[stream_];
        for (double preroll : {kSeekPrerollSeconds, 4 * kSeekPrerollSeconds, 30.0}) {
            const auto back = static_cast<std::int64_t>(preroll * rate_);
            if (target - back <= 0 || !firstPts_)
                break;
            const std::int64_t ts =
                *firstPts_ + av_rescale_q(target - back, AVRational{1, rate_}, st->time_base);
            if (av_seek_frame(fmt_.get(), stream_, ts, AVSEEK_FLAG_BACKWARD) < 0)
                break;
            gap_->restart();
            avcodec_flush_buffers(dec_.get());
            resetStream();
            if (!decodeNext())
                return false;
            if (!positioned_)
                break;
            if (pendingStart_ <= target)
                return skipTo(target);
        }
        // Timestamps could not place us: open the file afresh and count samples from the top, so
        // that whatever the demuxer does at the start (encoder delay, priming) happens as before.
        try {
            SourceReader fresh(path_, false);
            fresh.gap_->stretch = gap_->stretch;
            *this = std::move(fresh);
        } catch (const AnalyserError&) {
            return false;
        }
        return skipTo(target);
    }

    // Appends up to `frames` frames (interleaved) to `out`; fewer at the end of the stream or
    // after an error. Returns the number appended.
    std::int64_t read(std::int64_t frames, std::vector<float>& out) {
        // In steps, so that asking for more than the file holds never allocates for it.
        constexpr std::int64_t kStep = 1 << 16;
        const auto C = static_cast<std::size_t>(channels_);
        std::int64_t done = 0;
        while (done < frames) {
            const std::int64_t want = std::min(frames - done, kStep);
            const std::size_t base = out.size();
            out.resize(base + static_cast<std::size_t>(want) * C);
            const std::int64_t got = readInto(want, out.data() + base);
            out.resize(base + static_cast<std::size_t>(got) * C);
            done += got;
            if (got < want)
                break;
        }
        return done;
    }

    // Writes up to `frames` frames (interleaved) to `dst`, which has room for them; fewer at the end
    // of the stream or after an error. Returns the number written.
    std::int64_t readInto(std::int64_t frames, float* dst) {
        std::int64_t done = 0;
        while (done < frames) {
            if (pendingOffset_ >= pendingFrames_ && !decodeNext())
                break;
            const auto take = static_cast<int>(std::min<std::int64_t>(
                frames - done, static_cast<std::int64_t>(pendingFrames_ - pendingOffset_)));
            if (!convertInterleaved(frame_.get(), channels_, static_cast<int>(pendingOffset_), take,
                                    dst + done * channels_)) {
                failed_ = true;
                break;
            }
            pendingOffset_ += static_cast<std::size_t>(take);
            done += take;
        }
        return done;
    }

private:
    void resetStream() {
        pendingFrames_ = pendingOffset_ = 0;
        draining_ = ended_ = false;
        positioned_ = false;
    }

    bool skipTo(std::int64_t target) {
        while (position() < target) {
            if (pendingOffset_ >= pendingFrames_) {
                if (!decodeNext())
                    return false;
                continue;
            }
            const auto skip = std::min<std::int64_t>(
                target - position(), static_cast<std::int64_t>(pendingFrames_ - pendingOffset_));
            pendingOffset_ += static_cast<std::size_t>(skip);
        }
        return position() == target;
    }

    // Decodes the next frame into frame_; false at the end of the stream or on an error.
    bool decodeNext() {
        const std::int64_t nextStart = pendingStart_ + static_cast<std::int64_t>(pendingFrames_);
        while (!ended_) {
            int rc = avcodec_receive_frame(dec_.get(), frame_.get());
            if (rc == 0) {
                consecutiveBadPackets_ = 0;
                if (frame_->nb_samples <= 0)
                    continue;
                if (frame_->ch_layout.nb_channels != channels_ || frame_->sample_rate != rate_) {
                    // A stream that changes shape midway is not something the analysers can use.
                    failed_ = true;
                    ended_ = true;
                    return false;
                }
                placeFrame(nextStart);
                pendingFrames_ = static_cast<std::size_t>(frame_->nb_samples);
                pendingOffset_ = 0;
                return true;
            }
            if (rc == AVERROR_EOF) {
                ended_ = true;
                break;
            }
            if (rc != AVERROR(EAGAIN)) {
                if (!damagedPacket())
                    break;
                continue;
            }
            if (draining_) {
                ended_ = true;
                break;
            }
            rc = av_read_frame(fmt_.get(), pkt_.get());
            if (gap_->reached) {
                // What the parser gathered of the stretch without audio is not a frame: the stream ended
                // before it.
                av_packet_unref(pkt_.get());
                draining_ = true;
                avcodec_send_packet(dec_.get(), nullptr);
                continue;
            }
            if (rc == AVERROR_EOF || (rc < 0 && fmt_->pb && avio_feof(fmt_->pb) && fmt_->pb->error == 0)) {
                // A file whose last packet does not decode was cut inside it.
                if (consecutiveBadPackets_ > 0)
                    failed_ = true;
                draining_ = true;
                avcodec_send_packet(dec_.get(), nullptr);
                continue;
            }
            if (rc < 0) {
                failed_ = true;
                draining_ = true;
                avcodec_send_packet(dec_.get(), nullptr);
                continue;
            }
            if (pkt_->stream_index == stream_) {
                gap_->restart();
                rc = avcodec_send_packet(dec_.get(), pkt_.get());
                if (rc < 0 && rc != AVERROR(EAGAIN) && !damagedPacket()) {
                    av_packet_unref(pkt_.get());
                    break;
                }
            }
            av_packet_unref(pkt_.get());
        }
        pendingFrames_ = pendingOffset_ = 0;
        pendingStart_ = nextStart;
        return false;
    }

    // A damaged packet costs its own samples only (decoders resynchronise on the next one); a
    // run of them means the rest of the file is not audio, which ends the stream as an error.
    bool damagedPacket() {
        if (++consecutiveBadPackets_ <= kMaxConsecutiveBadPackets)
            return true;
        failed_ = true;
        ended_ = true;
        return false;
    }

    // Gives the frame just decoded its sample index in the file.
    void placeFrame(std::int64_t nextStart) {
        AVStream* st = fmt_->streams[stream_];
        const std::int64_t pts =
            frame_->best_effort_timestamp != AV_NOPTS_VALUE ? frame_->best_effort_timestamp : frame_->pts;
        if (!anchored_) {
            // The very first frame of the stream: index 0.
            anchored_ = true;
            if (pts != AV_NOPTS_VALUE)
                firstPts_ = pts;
            pendingStart_ = 0;
            positioned_ = true;
            return;
        }
        if (positioned_) {
            // Frames follow each other without gaps within one run of decoding.
            pendingStart_ = nextStart;
            return;
        }
        if (pts == AV_NOPTS_VALUE || !firstPts_) {
            pendingStart_ = 0;
            return;
        }
        pendingStart_ = av_rescale_q(pts - *firstPts_, st->time_base, AVRational{1, rate_});
        positioned_ = true;
    }

    // Counts what the demuxer reads after the last packet of the stream; an MP3 stream ends at a stretch
    // longer than kMaxMP3BytesWithoutAFrame. On the heap, as FFmpeg holds its address, and declared
    // before fmt_ so that it outlives the demuxer.
    struct ReadLimit {
        AVIOContext* const* pb = nullptr;
        std::int64_t limit = 0; // 0: none
        std::int64_t from = 0;  // file offset of the last packet (or seek)
        // The first offset known to lie in such a stretch: the stream ends there, so reads after a seek
        // beyond it end at once instead of going through the stretch again.
        std::int64_t stretch = std::numeric_limits<std::int64_t>::max();
        bool reached = false;

        // Called by FFmpeg before each read of the file.
        static int interrupted(void* opaque) {
            auto* self = static_cast<ReadLimit*>(opaque);
            if (self->limit <= 0 || self->pb == nullptr || *self->pb == nullptr)
                return 0;
            const std::int64_t at = (*self->pb)->pos;
            if (!self->reached && at - self->from > self->limit)
                self->stretch = std::min(self->stretch, self->from);
            self->reached = self->reached || at - self->from > self->limit || at >= self->stretch;
            return self->reached ? 1 : 0;
        }
        // Progress: a packet came out, or the file was positioned anew. Clears the read error the limit
        // left, so that the reads after a seek go on as in any file.
        void restart() {
            if (pb == nullptr || *pb == nullptr)
                return;
            from = (*pb)->pos;
            if (reached)
                (*pb)->error = 0;
            reached = false;
        }
    };

    std::filesystem::path path_;
    std::unique_ptr<ReadLimit> gap_ = std::make_unique<ReadLimit>();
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

void checkStop(const AudioDecoder::DecodeOptions& options) {
    if (options.stop.stop_requested())
        throw AnalyserError::cancelled();
}

bool isCancellation(const AnalyserError& e) {
    return e.kind() == AnalyserError::Kind::cancelled;
}

// Where the windows of a file lie: for each window the positions read in turn (the nominal one,
// then further on after a silent or failed read). A file too short for its body to hold a window
// gives one window from its start, taken even when silent.
struct WindowPlan {
    std::int64_t windowFrames = 0;
    std::vector<std::vector<std::int64_t>> attempts;
    bool acceptSilence = false;
};

WindowPlan planWindows(const AudioDecoder::Settings& settings, std::int64_t length, double rate) {
    WindowPlan plan;
    if (length <= 0 || rate <= 0)
        return plan;
    const auto windowFrames = static_cast<std::int64_t>(rate * settings.windowSeconds);
    if (windowFrames <= 0)
        return plan;
    const auto head = static_cast<std::int64_t>(settings.skipHeadFraction * static_cast<double>(length));
    const auto tail = static_cast<std::int64_t>(settings.skipTailFraction * static_cast<double>(length));
    const std::int64_t usableStart = head;
    const std::int64_t usableEnd = std::max(length - tail - windowFrames, head);
    const std::int64_t span = usableEnd - usableStart;
    if (span <= 0) {
        plan.windowFrames = std::min(length, windowFrames);
        plan.attempts = {{0}};
        plan.acceptSilence = true;
        return plan;
    }
    plan.windowFrames = windowFrames;
    const int count = std::max(settings.windowCount, 1);
    const int tries = std::max(settings.retryAttempts, 0) + 1;
    for (int k = 1; k <= count; ++k) {
        const std::int64_t nominal =
            usableStart +
            static_cast<std::int64_t>(static_cast<double>(k) / (count + 1) * static_cast<double>(span));
        std::vector<std::int64_t>& positions = plan.attempts.emplace_back();
        for (int a = 0; a < tries; ++a) {
            std::int64_t position = nominal;
            if (a > 0) {
                position = nominal + a * windowFrames;
                if (position > usableEnd)
                    position = usableStart + (a * windowFrames) % span;
            }
            positions.push_back(position);
        }
    }
    return plan;
}

// Cuts a plan's windows out of mono audio that passes by in file order. A position is collected
// only while no earlier position of the same window has come out loud, so an ordinary file holds
// one candidate per window.
class WindowCutter {
public:
    WindowCutter(WindowPlan plan, float silence, double rate)
        : plan_(std::move(plan)), silence_(silence), rate_(rate) {
        for (const auto& positions : plan_.attempts) {
            auto& row = candidates_.emplace_back();
            for (const std::int64_t p : positions)
                row.push_back({p, {}});
        }
    }

    // `mono` holds the frames from `first` on.
    void feed(std::int64_t first, std::span<const float> mono) {
        const std::int64_t end = first + static_cast<std::int64_t>(mono.size());
        for (auto& row : candidates_)
            for (Candidate& c : row) {
                if (!c.complete) {
                    const std::int64_t from =
                        std::max(first, c.start + static_cast<std::int64_t>(c.samples.size()));
                    const std::int64_t to = std::min(end, c.start + plan_.windowFrames);
                    if (from >= to)
                        continue;
                    if (c.samples.empty())
                        c.samples.reserve(static_cast<std::size_t>(plan_.windowFrames));
                    c.samples.insert(c.samples.end(), mono.begin() + (from - first),
                                     mono.begin() + (to - first));
                    c.complete = static_cast<std::int64_t>(c.samples.size()) == plan_.windowFrames;
                    if (!c.complete)
                        continue;
                    c.taken = plan_.acceptSilence || AudioDecoder::computeRMS(c.samples) >= silence_;
                    if (!c.taken)
                        c.samples = {};
                }
                if (c.taken)
                    break; // the later positions of this window are not needed
            }
    }

    // At most one window per planned window: the first of its positions that was read and is loud.
    std::vector<PCMWindow> finish() {
        std::vector<PCMWindow> windows;
        for (auto& row : candidates_)
            for (Candidate& c : row) {
                if (c.samples.empty())
                    continue;
                PCMWindow w;
                w.rms = AudioDecoder::computeRMS(c.samples);
                if (!plan_.acceptSilence && w.rms < silence_)
                    continue;
                w.samples = std::move(c.samples);
                w.sampleRate = rate_;
                w.startFrame = c.start;
                windows.push_back(std::move(w));
                break;
            }
        return windows;
    }

private:
    struct Candidate {
        std::int64_t start;
        std::vector<float> samples;
        bool complete = false;
        bool taken = false; // complete and loud (or a short file's only window)
    };
    WindowPlan plan_;
    float silence_;
    double rate_;
    std::vector<std::vector<Candidate>> candidates_;
};

// Decodes `framesToRead` frames (all remaining when negative) from the reader's position.
AudioDecoder::DecodedFile decodeRun(SourceReader& reader, const std::filesystem::path& url,
                                    double targetSampleRate, std::int64_t framesToRead,
                                    const AudioDecoder::DecodeOptions& options,
                                    const AudioDecoder::Settings& settings) {
    if (!(targetSampleRate > 0) || !std::isfinite(targetSampleRate) || targetSampleRate > 1e6)
        throw AnalyserError::fileUnreadable(url);
    AudioDecoder::DecodedFile out;
    out.sampleRate = targetSampleRate;
    out.channels = reader.channels();
    out.nativeSampleRate = reader.rate();
    out.sourceStartFrame = reader.position();

    std::unique_ptr<MonoResampler> resampler;
    try {
        resampler = std::make_unique<MonoResampler>(reader.rate(), targetSampleRate);
    } catch (const std::runtime_error&) {
        throw AnalyserError::fileUnreadable(url);
    }

    const std::int64_t expectedFrames =
        framesToRead >= 0 ? framesToRead : std::max<std::int64_t>(reader.length() - out.sourceStartFrame, 0);
    // Room for the expected output plus a margin, so that a length that is a little off never
    // doubles the buffer of a long file.
    const auto expectedOut = static_cast<std::size_t>(
        static_cast<double>(expectedFrames) * targetSampleRate / reader.rate() * 1.01 + 1024);
    if (options.keepMono)
        out.samples.reserve(expectedOut);
    if (options.keepNativeChannels)
        out.nativeSamples.reserve(static_cast<std::size_t>(expectedFrames) *
                                  static_cast<std::size_t>(reader.channels()));

    const std::int64_t chunkFrames =
        kChunkTenths * std::max<std::int64_t>(1, std::llround(static_cast<double>(reader.rate()) / 10.0));
    const auto channels = static_cast<std::size_t>(reader.channels());
    // Both buffers are sized once and overwritten chunk after chunk.
    std::vector<float> native(static_cast<std::size_t>(chunkFrames) * channels);
    std::vector<float> mono(channels > 1 ? static_cast<std::size_t>(chunkFrames) : 0);
    std::vector<float> streamed; // the resampled mono output when it is not kept
    std::vector<float>& monoOut = options.keepMono ? out.samples : streamed;
    // Hands what the resampler just added to the sink, and lets go of it when it is not kept.
    auto pushMono = [&](std::span<const float> in) {
        if (!options.keepMono && !resampler->resamples()) {
            // Nothing to convert and nothing to keep: the sink reads the mix itself.
            if (options.monoSink && !in.empty())
                options.monoSink(in);
            return;
        }
        const std::size_t base = monoOut.size();
        resampler->push(in, monoOut);
        if (options.monoSink && monoOut.size() > base)
            options.monoSink(std::span<const float>(monoOut).subspan(base));
        if (!options.keepMono)
            streamed.clear();
    };
    std::optional<WindowCutter> cutter;
    if (options.cutWindows && framesToRead < 0 && reader.positionable())
        cutter.emplace(planWindows(settings, reader.length(), reader.rate()), settings.silenceRMSThreshold,
                       reader.rate());
    std::int64_t remaining = framesToRead >= 0 ? framesToRead : std::numeric_limits<std::int64_t>::max();
    while (remaining > 0) {
        checkStop(options);
        const std::int64_t want = std::min(remaining, chunkFrames);
        const std::int64_t got = reader.readInto(want, native.data());
        if (got <= 0)
            break;
        const std::span<const float> chunk(native.data(), static_cast<std::size_t>(got) * channels);
        if (options.nativeSink)
            options.nativeSink(chunk, reader.channels(), reader.rate());
        if (options.keepNativeChannels)
            out.nativeSamples.insert(out.nativeSamples.end(), chunk.begin(), chunk.end());
        // A mono source is its own mix.
        const std::span<const float> mixed =
            channels > 1 ? mixInto(chunk, reader.channels(), mono.data()) : chunk;
        if (cutter)
            cutter->feed(out.sourceStartFrame + out.sourceFrameCount, mixed);
        pushMono(mixed);
        out.sourceFrameCount += got;
        remaining -= got;
        if (got < want)
            break;
    }
    pushMono({});
    if (cutter)
        out.windows = cutter->finish();

    const auto tolerance = static_cast<std::int64_t>(kTruncationToleranceSeconds * reader.rate());
    bool shortOfLength = false;
    if (framesToRead >= 0)
        shortOfLength = reader.lengthReliable() && remaining > tolerance &&
                        out.sourceStartFrame + out.sourceFrameCount + tolerance < reader.length();
    else
        shortOfLength = reader.lengthReliable() && out.sourceFrameCount + tolerance < expectedFrames;
    // Containers whose length FFmpeg derives from what is there: ask their own bookkeeping.
    const bool cutContainer =
        framesToRead < 0 && ((reader.isFormat("ogg") && !oggEndsCleanly(url)) ||
                             (reader.isFormat("wav") && wavDeclaresMoreThanItHolds(url)));
    out.truncated = reader.failed() || shortOfLength || cutContainer;
    return out;
}

// Whole-file decode without seeking: the fallback for files the positioned reader refuses.
AudioDecoder::DecodedFile decodeSequential(const std::filesystem::path& url, double targetSampleRate,
                                           const AudioDecoder::DecodeOptions& options,
                                           const AudioDecoder::Settings& settings) {
    SourceReader reader(url, false);
    return decodeRun(reader, url, targetSampleRate, -1, options, settings);
}

} // namespace

std::vector<PCMWindow> AudioDecoder::decodeWindows(const std::filesystem::path& url) const {
    std::optional<SourceReader> reader;
    try {
        reader.emplace(url, true);
    } catch (const AnalyserError&) {
        reader.reset();
    }
    if (!reader) {
        auto decoded = decodeSequential(url, 44100.0, {}, settings_);
        return windowsFromSamples(decoded.samples, decoded.sampleRate);
    }

    const WindowPlan plan = planWindows(settings_, reader->length(), reader->rate());
    std::vector<PCMWindow> windows;
    for (const auto& positions : plan.attempts)
        for (const std::int64_t position : positions) {
            std::vector<float> native;
            if (!reader->seek(position) || reader->read(plan.windowFrames, native) <= 0)
                continue;
            PCMWindow w;
            w.samples = mixToMono(native, reader->channels());
            w.sampleRate = reader->rate();
            w.startFrame = position;
            w.rms = computeRMS(w.samples);
            if (plan.acceptSilence || w.rms >= settings_.silenceRMSThreshold) {
                windows.push_back(std::move(w));
                break;
            }
        }
    return windows;
}

std::vector<PCMWindow> AudioDecoder::windowsFromSamples(std::span<const float> samples,
                                                        double sampleRate) const {
    const auto total = static_cast<std::int64_t>(samples.size());
    if (total == 0 || sampleRate <= 0)
        return {};
    auto makeWindow = [&](std::int64_t start, std::int64_t end) {
        PCMWindow w;
        w.samples.assign(samples.begin() + start, samples.begin() + end);
        w.sampleRate = sampleRate;
        w.startFrame = start;
        w.rms = computeRMS(w.samples);
        return w;
    };
    const auto windowFrames = static_cast<std::int64_t>(sampleRate * settings_.windowSeconds);
    if (windowFrames <= 0 || total < windowFrames)
        return {makeWindow(0, total)};
    const auto head = static_cast<std::int64_t>(settings_.skipHeadFraction * static_cast<double>(total));
    const auto tail = static_cast<std::int64_t>(settings_.skipTailFraction * static_cast<double>(total));
    const std::int64_t usableEnd = std::max(total - tail - windowFrames, head);
    const std::int64_t span = std::max<std::int64_t>(usableEnd - head, 0);
    const int count = std::max(settings_.windowCount, 1);
    std::vector<PCMWindow> windows;
    for (int k = 1; k <= count; ++k) {
        const std::int64_t start = head + static_cast<std::int64_t>(static_cast<double>(k) / (count + 1) *
                                                                    static_cast<double>(span));
        const std::int64_t end = std::min(start + windowFrames, total);
        if (start >= end)
            continue;
        auto w = makeWindow(start, end);
        if (w.rms >= settings_.silenceRMSThreshold)
            windows.push_back(std::move(w));
    }
    return windows;
}

AudioDecoder::DecodedFile AudioDecoder::decodeMono(const std::filesystem::path& url, double targetSampleRate,
                                                   const DecodeOptions& options) const {
    try {
        SourceReader reader(url, false);
        return decodeRun(reader, url, targetSampleRate, -1, options, settings_);
    } catch (const AnalyserError& e) {
        if (isCancellation(e))
            throw;
    }
    // The sequential reader is also what opened the file above; a second attempt only helps
    // with transient failures, and keeps the error the caller sees the decoder's own.
    checkStop(options);
    return decodeSequential(url, targetSampleRate, options, settings_);
}

AudioDecoder::DecodedFile AudioDecoder::decodeMonoSegment(const std::filesystem::path& url,
                                                          double targetSampleRate, double seconds,
                                                          const DecodeOptions& options) const {
    try {
        SourceReader reader(url, true);
        const double rate = reader.rate();
        const double duration = static_cast<double>(reader.length()) / rate;
        const double segment = std::min(duration, std::max(seconds, 0.0));
        const double start = std::max(0.0, (duration - segment) * 0.5);
        const auto startFrame = static_cast<std::int64_t>(rate * start);
        const auto frames = static_cast<std::int64_t>(rate * segment);
        if (!reader.seek(startFrame))
            throw AnalyserError::fileUnreadable(url);
        return decodeRun(reader, url, targetSampleRate, frames, options, settings_);
    } catch (const AnalyserError& e) {
        if (isCancellation(e))
            throw;
    }
    checkStop(options);
    return decodeSequential(url, targetSampleRate, options, settings_);
}

AudioDecoder::DecodedFile AudioDecoder::decodeMono(const std::filesystem::path& url,
                                                   double targetSampleRate) const {
    return decodeMono(url, targetSampleRate, DecodeOptions{});
}

AudioDecoder::DecodedFile AudioDecoder::decodeMonoSegment(const std::filesystem::path& url,
                                                          double targetSampleRate, double seconds) const {
    return decodeMonoSegment(url, targetSampleRate, seconds, DecodeOptions{});
}

std::vector<float> AudioDecoder::mixToMono(std::span<const float> interleaved, int channels) {
    if (channels <= 0)
        return {};
    const std::size_t n = static_cast<std::size_t>(channels);
    const std::size_t frames = interleaved.size() / n;
    if (channels == 1)
        return std::vector<float>(interleaved.begin(),
                                  interleaved.begin() + static_cast<std::ptrdiff_t>(frames));
    std::vector<float> out(frames);
    mixInto(interleaved, channels, out.data());
    return out;
}

float AudioDecoder::computeRMS(std::span<const float> samples) {
    if (samples.empty())
        return 0.0f;
    float sum = 0.0f;
    for (float x : samples)
        sum += x * x;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

// The playback reader is the scan's own positioned reader, so that both see the same frames.
class AudioFileReader::Impl {
public:
    explicit Impl(const std::filesystem::path& file) : path(file), reader(file, false) {}
    std::filesystem::path path;
    SourceReader reader;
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
    const SourceReader& r = impl_->reader;
    const auto tolerance = static_cast<std::int64_t>(kTruncationToleranceSeconds * r.rate());
    // Containers whose length FFmpeg derives from what is there answer through their own bookkeeping.
    return r.failed() || (r.lengthReliable() && r.position() + tolerance < r.length()) ||
           (r.isFormat("ogg") && !oggEndsCleanly(impl_->path)) ||
           (r.isFormat("wav") && wavDeclaresMoreThanItHolds(impl_->path));
}

} // namespace KestruneCore
