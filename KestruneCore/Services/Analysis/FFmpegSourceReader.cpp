#include "KestruneCore/Services/Analysis/FFmpegSourceReader.h"

#include "KestruneCore/Models/AnalyserError.h"
#include "KestruneCore/Services/Probe/MP3HeaderParser.h"
#include "KestruneSupport/ReadOnlyFile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace KestruneCore {

namespace {

// Audio decoded before a seek target so that codecs with inter-frame state (MP3 bit
// reservoir and overlap, AAC/Vorbis/Opus overlap and pre-roll) give the same samples as a
// decode from the start.
constexpr double kSeekPrerollSeconds = 0.5;

// Damaged packets in a row after which the rest of a file counts as unreadable.
constexpr int kMaxConsecutiveBadPackets = 8;

// Bytes an MP3 stream may go on for without one frame in them before the rest counts as something other
// than audio. No frame is longer than a few kilobytes, and any stretch of bytes but a constant one (zeros,
// as a copy that was allocated ahead leaves) holds something that looks like a frame header every few
// kilobytes. FFmpeg's MP3 parser gathers such a stretch into one packet, so without this a file padded with
// gigabytes of zeros would be read, and held, whole, once per seek.
constexpr std::int64_t kMaxMP3BytesWithoutAFrame = 4 << 20;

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

// An Ogg stream that was written to its end closes with a complete page flagged "end of
// stream". Ogg declares no length up front (FFmpeg reads it from the last page there is), so
// this is the only sign that a file was cut short.
bool oggEndsCleanly(const std::filesystem::path& path) {
    std::optional<KestruneSupport::ReadOnlyFile> file;
    try {
        file.emplace(path);
    } catch (const KestruneSupport::FileOpError&) {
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
    std::optional<KestruneSupport::ReadOnlyFile> file;
    try {
        file.emplace(path);
    } catch (const KestruneSupport::FileOpError&) {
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

} // namespace

// Counts what the demuxer reads after the last packet of the stream; an MP3 stream ends at a stretch
// longer than kMaxMP3BytesWithoutAFrame. On the heap, as FFmpeg holds its address, and declared
// before fmt_ so that it outlives the demuxer.
struct FFmpegSourceReader::ReadLimit {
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

void FFmpegSourceReader::FormatCloser::operator()(AVFormatContext* c) const {
    avformat_close_input(&c);
}
void FFmpegSourceReader::CodecCloser::operator()(AVCodecContext* c) const {
    avcodec_free_context(&c);
}
void FFmpegSourceReader::PacketFreer::operator()(AVPacket* p) const {
    av_packet_free(&p);
}
void FFmpegSourceReader::FrameFreer::operator()(AVFrame* f) const {
    av_frame_free(&f);
}

FFmpegSourceReader::FFmpegSourceReader(const std::filesystem::path& path, bool requireSeekableWithLength,
                                       const ContainerView& view)
    : path_(path), gap_(std::make_unique<ReadLimit>()) {
    // Damaged files are reported through our errors; FFmpeg's own chatter on stderr would
    // only flood the terminal during a scan.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
    // FFmpeg's own open would wait for ever on a FIFO: it gets only what opens as a regular file.
    if (auto reason = KestruneSupport::unreadableFileReason(path))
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
    if (view)
        view(*fmt_);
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
    channels_ =
        dec_->ch_layout.nb_channels > 0 ? dec_->ch_layout.nb_channels : st->codecpar->ch_layout.nb_channels;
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

bool FFmpegSourceReader::positionable() const {
    const bool seekable = fmt_->pb == nullptr || (fmt_->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
    return seekable && length_ > 0 && firstPts_.has_value();
}

bool FFmpegSourceReader::isFormat(const char* name) const {
    return fmt_->iformat && std::strcmp(fmt_->iformat->name, name) == 0;
}

bool FFmpegSourceReader::seek(std::int64_t target) {
    if (target < 0)
        return false;
    if (target >= position() && target - position() < rate_ * 2)
        return skipTo(target);
    AVStream* st = fmt_->streams[stream_];
    for (double preroll : {kSeekPrerollSeconds, 4 * kSeekPrerollSeconds, 30.0}) {
        const auto back = static_cast<std::int64_t>(preroll * rate_);
        if (target - back <= 0 || !firstPts_)
            break;
        const std::int64_t ts = *firstPts_ + av_rescale_q(target - back, AVRational{1, rate_}, st->time_base);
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
        FFmpegSourceReader fresh(path_, false);
        fresh.gap_->stretch = gap_->stretch;
        *this = std::move(fresh);
    } catch (const AnalyserError&) {
        return false;
    }
    return skipTo(target);
}

std::int64_t FFmpegSourceReader::read(std::int64_t frames, std::vector<float>& out) {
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

std::int64_t FFmpegSourceReader::readInto(std::int64_t frames, float* dst) {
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

void FFmpegSourceReader::resetStream() {
    pendingFrames_ = pendingOffset_ = 0;
    draining_ = ended_ = false;
    positioned_ = false;
}

bool FFmpegSourceReader::skipTo(std::int64_t target) {
    while (position() < target) {
        if (pendingOffset_ >= pendingFrames_) {
            if (!decodeNext())
                return false;
            continue;
        }
        const auto skip = std::min<std::int64_t>(target - position(),
                                                 static_cast<std::int64_t>(pendingFrames_ - pendingOffset_));
        pendingOffset_ += static_cast<std::size_t>(skip);
    }
    return position() == target;
}

// Decodes the next frame into frame_; false at the end of the stream or on an error.
bool FFmpegSourceReader::decodeNext() {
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
bool FFmpegSourceReader::damagedPacket() {
    if (++consecutiveBadPackets_ <= kMaxConsecutiveBadPackets)
        return true;
    failed_ = true;
    ended_ = true;
    return false;
}

// Gives the frame just decoded its sample index in the file.
void FFmpegSourceReader::placeFrame(std::int64_t nextStart) {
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

FFmpegSourceReader::~FFmpegSourceReader() = default;
FFmpegSourceReader::FFmpegSourceReader(FFmpegSourceReader&&) noexcept = default;
FFmpegSourceReader& FFmpegSourceReader::operator=(FFmpegSourceReader&&) noexcept = default;

std::int64_t FFmpegSourceReader::truncationTolerance() const {
    return static_cast<std::int64_t>(kTruncationToleranceSeconds * rate_);
}

bool FFmpegSourceReader::containerSaysCutShort() const {
    return (isFormat("ogg") && !oggEndsCleanly(path_)) ||
           (isFormat("wav") && wavDeclaresMoreThanItHolds(path_));
}

} // namespace KestruneCore
