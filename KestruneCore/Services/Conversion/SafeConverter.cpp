/*
 * Turns one source audio file into a new file, either by copying its packets (remux) or by
 * decoding and encoding them again (convert). Both paths open the source, check the request,
 * reserve a PendingOutput, attach a muxer to its descriptor, add one stream, write tags and
 * header, pump packets, then finish the muxer and place the file. That order matters: the stream
 * must exist before the header, and the trailer must be flushed before the file gets its name.
 * FFmpeg failures are caught close to the call and rethrown as ConversionError, as readerFailed or
 * writerFailed according to the stage.
 */
#include "KestruneCore/Services/Conversion/SafeConverter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "KestruneCore/Services/Conversion/MediaPipeline.h"
#include "KestruneCore/Services/Probe/ContainerProber.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileMoves.h"
#include "KestruneSupport/FileURL.h"
#include "KestruneSupport/UUID.h"

namespace fs = std::filesystem;

namespace KestruneCore::SafeConverter {

namespace {

// SafeConverter's own codes beneath writerFailed.
constexpr int kOutputIsSource = 2;

// The names appear literally in what(), so changing one changes the text that reaches the log. The
// switch has no default; the empty string after it is returned just for a value outside the enum.
const char* caseName(ConversionError::Case c) {
    switch (c) {
    case ConversionError::Case::sourceUnreadable:
        return "sourceUnreadable";
    case ConversionError::Case::noAudioTrack:
        return "noAudioTrack";
    case ConversionError::Case::missingFormatDescription:
        return "missingFormatDescription";
    case ConversionError::Case::writerFailed:
        return "writerFailed";
    case ConversionError::Case::readerFailed:
        return "readerFailed";
    }
    return "";
}

// Builds the text for what(). Reader and writer failures print the underlying error and ignore the
// path; the other cases print the path as a file URL and ignore the underlying error. A full disk,
// for example, gives `writerFailed(underlying: Error Domain=POSIX Code=28 "...")` on Linux.
std::string describe(ConversionError::Case c, const fs::path& url, const std::optional<UnderlyingError>& u) {
    if (c == ConversionError::Case::writerFailed || c == ConversionError::Case::readerFailed) {
        if (!u)
            return fmt::format("{}(underlying: nil)", caseName(c));
        return fmt::format("{}(underlying: Error Domain={} Code={} \"{}\")", caseName(c), u->domain, u->code,
                           u->description);
    }
    return fmt::format("{}(\"{}\")", caseName(c), KestruneSupport::fileURLString(url));
}

// The separate domain keeps FFmpeg's codes apart from errno values, so userMessage() can match
// errno constants under "POSIX" alone.
UnderlyingError fromMedia(const Media::MediaError& e) {
    return {"FFmpeg", e.code(), e.what()};
}

// Takes the errno value as a parameter instead of reading the global, which later calls may
// overwrite.
UnderlyingError fromErrno(int err, const std::string& context) {
    return {"POSIX", err, fmt::format("{}: {}", context, std::strerror(err))};
}

// Being noreturn, this and readerFailed let a catch block end here without a return; the read
// loops rely on that, since `more` is assigned only when no exception was caught.
[[noreturn]] void writerFailed(const Media::MediaError& e) {
    throw ConversionError::writerFailed(fromMedia(e));
}
[[noreturn]] void readerFailed(const Media::MediaError& e) {
    throw ConversionError::readerFailed(fromMedia(e));
}

// Chooses the demuxer from the probed kind. FFmpeg's "mov" demuxer also reads MP4 and M4A; for an
// unknown kind the nullopt leaves the choice to FFmpeg's own probing.
std::optional<std::string> demuxerFor(ContainerKind kind) {
    switch (kind) {
    case ContainerKind::mp3:
        return "mp3";
    case ContainerKind::mp4:
        return "mov";
    case ContainerKind::wav:
        return "wav";
    case ContainerKind::aiff:
        return "aiff";
    case ContainerKind::flac:
        return "flac";
    case ContainerKind::ogg:
        return "ogg";
    case ContainerKind::unknown:
        break;
    }
    return std::nullopt;
}

// The source, opened by what its bytes are rather than by its extension.
struct Source {
    // Owns the demuxer context that `stream` points into, so `stream` is valid only as long as
    // this is. Moving a Source moves just the pointer, and the context stays at its address.
    std::unique_ptr<Media::InputFile> input;
    int streamIndex = -1;
    AVStream* stream = nullptr;
};

// Each check maps to its own error case: a missing or unopenable file, a file with no audio
// stream, and a stream whose codec FFmpeg could not identify. On return the stream index and
// pointer are both set, so callers use them without further tests.
Source openSource(const fs::path& url) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link passes this test and is left to the
    // opening step below. The error_code overload keeps filesystem errors from being thrown; a
    // failed lookup counts as not existing.
    if (!fs::exists(fs::symlink_status(url, ec)))
        throw ConversionError::sourceUnreadable(url);
    Source source;
    try {
        source.input = std::make_unique<Media::InputFile>(url, demuxerFor(ContainerProber::probe(url).kind));
    } catch (const Media::MediaError&) {
        throw ConversionError::sourceUnreadable(url);
    }
    source.streamIndex = source.input->firstAudioStream();
    if (source.streamIndex < 0)
        throw ConversionError::noAudioTrack(url);
    source.stream = source.input->stream(source.streamIndex);
    if (source.stream->codecpar->codec_id == AV_CODEC_ID_NONE)
        throw ConversionError::missingFormatDescription(url);
    return source;
}

// The output file: written unnamed (or under a hidden name where the filesystem cannot) beside
// the output, and given its name only when complete, never over an existing item.
class PendingOutput {
public:
    // Refuses an occupied name before any audio is processed, then opens the work file in the
    // output's own directory. The directory matters because neither a hard link nor a plain rename
    // can cross filesystems. The path is made absolute first, so parent_path() is not empty for a
    // bare file name.
    PendingOutput(const fs::path& output, const fs::path& source) : output_(fs::absolute(output)) {
        struct stat out {
        }, src{};
        // lstat sees the link itself, so even a dangling symlink at the output name counts as
        // occupied. The stat calls below follow links, so an output that is a symlink or hard link
        // to the source is also recognised by device and inode and gets the more specific error.
        if (::lstat(output_.c_str(), &out) == 0) {
            if (::stat(source.c_str(), &src) == 0 && ::stat(output_.c_str(), &out) == 0 &&
                out.st_dev == src.st_dev && out.st_ino == src.st_ino)
                throw ConversionError::writerFailed(UnderlyingError{
                    "SafeConverter", kOutputIsSource, "The output is the source file " + output_.string()});
            throw ConversionError::writerFailed(fromErrno(EEXIST, "Cannot write " + output_.string()));
        }
        const fs::path dir = output_.parent_path();
        // O_TMPFILE creates a file with no name, which the kernel discards when the last
        // descriptor closes, even after a crash. O_EXCL must not be added here: with O_TMPFILE it
        // would forbid giving the file a name later through linkat.
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        // These errors select the named fallback; others, such as ENOENT for a missing folder or
        // EACCES, would affect a named file as well and are reported at once.
        if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            temporary_ = dir / (std::string(KestruneSupport::kHiddenWorkPrefix) + "convert-" +
                                KestruneSupport::UUID::random().uuidString() + ".tmp");
            // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or
            // follow a link at the random name.
            fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
        if (fd_ < 0)
            throw ConversionError::writerFailed(fromErrno(errno, "Cannot write in " + dir.string()));
    }
    // Closing the descriptor is enough to drop an unnamed file. A named one must be unlinked,
    // unless place() has already moved it to its final name.
    ~PendingOutput() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!temporary_.empty() && !placed_)
            ::unlink(temporary_.c_str());
    }
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    int fd() const { return fd_; }

    // Call once, after the muxer has flushed its last bytes to the descriptor. The data is synced
    // before the name appears, so a crash between the two steps cannot leave the final name on
    // incomplete contents.
    void place() {
        if (::fsync(fd_) != 0)
            throw ConversionError::writerFailed(fromErrno(errno, "Cannot write " + output_.string()));
        if (temporary_.empty()) {
            // An unnamed file can only be linked through its descriptor, so the link source is the
            // /proc entry, and AT_SYMLINK_FOLLOW makes linkat resolve it to the file itself.
            // linkat fails with EEXIST if the name was taken during the conversion, which is how
            // nothing gets overwritten.
            const std::string self = fmt::format("/proc/self/fd/{}", fd_);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, output_.c_str(), AT_SYMLINK_FOLLOW) != 0)
                throw ConversionError::writerFailed(fromErrno(errno, "Cannot place " + output_.string()));
        } else {
            try {
                KestruneSupport::moveNoReplace(temporary_, output_);
            } catch (const KestruneSupport::FileOpError& e) {
                throw ConversionError::writerFailed(UnderlyingError{"POSIX", e.errorNumber(), e.what()});
            }
        }
        // Set before the directory is synced because the file now stands under its final name and
        // must be kept. The directory sync makes the new entry durable, but its result is ignored:
        // by then the output is complete and in place.
        placed_ = true;
        int dir = ::open(output_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }

private:
    fs::path output_;
    // Empty when the file is unnamed; place() and the destructor both use that to tell the two
    // modes apart.
    fs::path temporary_;
    int fd_ = -1;
    bool placed_ = false;
};

// FFmpeg's free functions for packets, frames, codec contexts and resamplers take a pointer to the
// pointer and null it. Here that is the deleter's own parameter, so unique_ptr's bookkeeping is
// not disturbed. The FIFO's free function takes the plain pointer.
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ResamplerDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Codec = std::unique_ptr<AVCodecContext, CodecDeleter>;

Packet newPacket() {
    Packet p(av_packet_alloc());
    if (!p)
        throw std::bad_alloc();
    return p;
}

// "ipod" is FFmpeg's M4A variant of its MP4 muxer. A null result means the container cannot be
// written, and remux() turns it into an error before the output is created.
const char* muxerFor(ContainerKind kind) {
    switch (kind) {
    case ContainerKind::mp4:
        return "ipod";
    case ContainerKind::mp3:
        return "mp3";
    case ContainerKind::flac:
        return "flac";
    case ContainerKind::wav:
        return "wav";
    case ContainerKind::aiff:
        return "aiff";
    case ContainerKind::ogg:
        return "ogg";
    case ContainerKind::unknown:
        break;
    }
    return nullptr;
}

// How a plan's container and depth are encoded.
struct Encoding {
    // The encoder is looked up by name, and `format` must be a sample format that encoder accepts,
    // because the resampler converts straight to it. A trailing P in the format name means planar:
    // one buffer for each channel.
    const char* encoder;
    const char* muxer;
    AVSampleFormat format;
    int rawBits; // 0: the format's own
};

// Rounds the depth up to the next size the container's encoder offers here. A depth of 20 in WAV
// gives pcm_s24le fed with 32-bit samples and rawBits 24; a depth of 12 gives 16 bits. FLAC and
// ALAC stop at 24, so 32 becomes 24 there, while WAV and AIFF keep 32. AAC ignores the depth.
// Unsupported containers throw, which convert() relies on to fail before creating the output.
Encoding encodingFor(const ConversionPlan& plan, std::int64_t depth) {
    const bool upTo8 = depth <= 8, upTo16 = depth <= 16, upTo24 = depth <= 24;
    switch (plan.targetContainer) {
    case ContainerKind::mp4:
        if (plan.targetCodec == AudioCodec::aac)
            return {"aac", "ipod", AV_SAMPLE_FMT_FLTP, 0};
        return upTo16 ? Encoding{"alac", "ipod", AV_SAMPLE_FMT_S16P, 16}
                      : Encoding{"alac", "ipod", AV_SAMPLE_FMT_S32P, 24};
    case ContainerKind::flac:
        return upTo16 ? Encoding{"flac", "flac", AV_SAMPLE_FMT_S16, 16}
                      : Encoding{"flac", "flac", AV_SAMPLE_FMT_S32, 24};
    case ContainerKind::wav:
        if (upTo8)
            return {"pcm_u8", "wav", AV_SAMPLE_FMT_U8, 0};
        if (upTo16)
            return {"pcm_s16le", "wav", AV_SAMPLE_FMT_S16, 0};
        return upTo24 ? Encoding{"pcm_s24le", "wav", AV_SAMPLE_FMT_S32, 24}
                      : Encoding{"pcm_s32le", "wav", AV_SAMPLE_FMT_S32, 0};
    case ContainerKind::aiff:
        if (upTo8)
            return {"pcm_s8", "aiff", AV_SAMPLE_FMT_U8, 0};
        if (upTo16)
            return {"pcm_s16be", "aiff", AV_SAMPLE_FMT_S16, 0};
        return upTo24 ? Encoding{"pcm_s24be", "aiff", AV_SAMPLE_FMT_S32, 24}
                      : Encoding{"pcm_s32be", "aiff", AV_SAMPLE_FMT_S32, 0};
    case ContainerKind::mp3:
    case ContainerKind::ogg:
    case ContainerKind::unknown:
        break;
    }
    throw ConversionError::writerFailed(UnderlyingError{
        "SafeConverter", 1,
        "Lossless convert path doesn't support output container ." + toString(plan.targetContainer)});
}

// Decode -> resample/mix -> FIFO -> encode -> mux, pulled packet by packet on the caller's thread.
class Transcoder {
public:
    // The order is fixed: the resampler needs the decoder's input format as well as the encoder's
    // layout, sample format and frame size. openEncoder also adds the output stream, so
    // construction must come before the header is written. Source and output are held by reference
    // and must outlive this object.
    Transcoder(Source& source, Media::OutputFile& output, const ConversionPlan& plan,
               const Encoding& encoding, int rate, int channels)
        : source_(source), output_(output) {
        openDecoder();
        openEncoder(plan, encoding, rate, channels);
        openResampler(rate, channels);
    }

    // Requires the header to have been written. Works once only, since the decoder and encoder are
    // drained at the end and accept no more input.
    void run() {
        Packet packet = newPacket();
        for (;;) {
            bool more;
            try {
                more = source_.input->read(packet.get());
            } catch (const Media::MediaError& e) {
                readerFailed(e);
            }
            if (!more)
                break;
            if (packet->stream_index == source_.streamIndex)
                decode(packet.get());
            // The same packet is reused for each read, so its data must be released first; packets
            // of other streams are dropped here too.
            av_packet_unref(packet.get());
        }
        // Drains the stages in the order the data flows, as each may still hold samples for the
        // next: first the decoder, then the resampler's delay, then the last short frame in the
        // FIFO, then the encoder. Skipping or swapping a step would cut off the end of the audio.
        decode(nullptr);
        resample(nullptr, 0);
        encodeQueued(true);
        encode(nullptr);
    }

    // av_samples_alloc puts all channel planes in one block, so freeing the first pointer frees
    // them all.
    ~Transcoder() {
        if (!buffer_.empty() && buffer_[0])
            av_freep(&buffer_[0]);
    }

private:
    void openDecoder() {
        const AVCodec* codec = avcodec_find_decoder(source_.stream->codecpar->codec_id);
        if (!codec)
            throw ConversionError::readerFailed(
                UnderlyingError{"FFmpeg", AVERROR_DECODER_NOT_FOUND, "No decoder for the source's codec"});
        decoder_.reset(avcodec_alloc_context3(codec));
        try {
            check(avcodec_parameters_to_context(decoder_.get(), source_.stream->codecpar),
                  "Cannot set up the decoder");
            // Tells the decoder the unit of the packet timestamps; it has to be set before the
            // decoder is opened.
            decoder_->pkt_timebase = source_.stream->time_base;
            check(avcodec_open2(decoder_.get(), codec, nullptr), "Cannot open the decoder");
        } catch (const Media::MediaError& e) {
            readerFailed(e);
        }
    }

    void openEncoder(const ConversionPlan& plan, const Encoding& encoding, int rate, int channels) {
        try {
            const AVCodec* codec = avcodec_find_encoder_by_name(encoding.encoder);
            if (!codec)
                throw Media::MediaError(std::string("No encoder ") + encoding.encoder,
                                        AVERROR_ENCODER_NOT_FOUND);
            encoder_.reset(avcodec_alloc_context3(codec));
            encoder_->sample_rate = rate;
            encoder_->sample_fmt = encoding.format;
            av_channel_layout_default(&encoder_->ch_layout, channels);
            // One tick is one sample, so frame timestamps are plain sample counts.
            encoder_->time_base = AVRational{1, rate};
            if (encoding.rawBits)
                encoder_->bits_per_raw_sample = encoding.rawBits;
            if (plan.targetCodec == AudioCodec::aac)
                encoder_->bit_rate = plan.targetBitrate.value_or(320000);
            // Some muxers, MP4 among them, store the codec's setup data in the file header instead
            // of in the packets. The flag has to be set before the encoder is opened, as that is
            // when the data is produced.
            if (output_.context()->oformat->flags & AVFMT_GLOBALHEADER)
                encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            check(avcodec_open2(encoder_.get(), codec, nullptr), "Cannot open the encoder");
            stream_ = output_.addStream();
            // Copied after opening, because only then are the extradata and frame size filled in.
            check(avcodec_parameters_from_context(stream_->codecpar, encoder_.get()),
                  "Cannot set up the output");
            stream_->time_base = encoder_->time_base;
            // Encoders with a fixed frame size must be fed exactly that many samples, except in
            // the last frame. Those that take any size, such as PCM, get blocks of 4096.
            frameSize_ =
                (encoder_->frame_size > 0 && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
                    ? encoder_->frame_size
                    : 4096;
        } catch (const Media::MediaError& e) {
            writerFailed(e);
        }
    }

    void openResampler(int rate, int channels) {
        try {
            AVChannelLayout in{};
            // Some files give a channel count but no speaker order. The default layout for that
            // count is assumed then, so 2 becomes stereo, and a count of 0 is treated as mono.
            if (decoder_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || decoder_->ch_layout.nb_channels == 0)
                av_channel_layout_default(&in, std::max(1, decoder_->ch_layout.nb_channels));
            else
                check(av_channel_layout_copy(&in, &decoder_->ch_layout), "Cannot read the channel layout");
            SwrContext* swr = nullptr;
            int rc = swr_alloc_set_opts2(&swr, &encoder_->ch_layout, encoder_->sample_fmt, rate, &in,
                                         decoder_->sample_fmt, decoder_->sample_rate, 0, nullptr);
            // Released before `rc` is checked, so a throw does not leak the layout.
            av_channel_layout_uninit(&in);
            check(rc, "Cannot set up the resampler");
            // Ownership is taken before swr_init, so the context is freed if initialisation fails.
            resampler_.reset(swr);
            check(swr_init(swr), "Cannot set up the resampler");
            // The size is only a starting capacity; av_audio_fifo_write enlarges the FIFO when
            // needed.
            fifo_.reset(av_audio_fifo_alloc(encoder_->sample_fmt, channels, frameSize_ * 2));
            if (!fifo_)
                throw Media::MediaError("Cannot allocate", AVERROR(ENOMEM));
            // Planar output needs one pointer for each channel; packed output uses just the first.
            // They stay null until resample() allocates the block.
            buffer_.assign(static_cast<std::size_t>(std::max(channels, 8)), nullptr);
        } catch (const Media::MediaError& e) {
            readerFailed(e);
        }
    }

    static void check(int rc, const char* what) {
        if (rc < 0)
            throw Media::MediaError(what, rc);
    }

    // Sends one packet, or null to start draining, and takes out every frame it yields before
    // returning. The decoder is therefore ready for the next packet, and EAGAIN is not expected
    // from the send. Errors from resample() and encodeQueued() are already ConversionErrors, which
    // the catch below does not match, so an encoder's writerFailed passes through unchanged.
    void decode(const AVPacket* packet) {
        try {
            check(avcodec_send_packet(decoder_.get(), packet), "Cannot decode");
            for (;;) {
                int rc = avcodec_receive_frame(decoder_.get(), frame_.get());
                if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                    return;
                check(rc, "Cannot decode");
                resample(const_cast<const std::uint8_t**>(frame_->extended_data), frame_->nb_samples);
                av_frame_unref(frame_.get());
                encodeQueued(false);
            }
        } catch (const Media::MediaError& e) {
            readerFailed(e);
        }
    }

    // Converts decoded samples (or, with none, what the resampler still holds) into the FIFO.
    void resample(const std::uint8_t** data, int count) {
        try {
            // An upper bound on the output, including samples the resampler has buffered. 1024
            // samples going from 44100 to 48000 Hz need room for about 1115, plus that backlog.
            // `got` below may be smaller, and only that many are queued.
            const int room = swr_get_out_samples(resampler_.get(), count);
            check(room, "Cannot resample");
            if (room == 0)
                return;
            // The buffer only grows and its old contents are not kept, which is fine because each
            // call moves its output into the FIFO before returning.
            if (room > capacity_) {
                if (buffer_[0])
                    av_freep(&buffer_[0]);
                check(av_samples_alloc(buffer_.data(), nullptr, encoder_->ch_layout.nb_channels, room,
                                       encoder_->sample_fmt, 0),
                      "Cannot allocate");
                capacity_ = room;
            }
            const int got = swr_convert(resampler_.get(), buffer_.data(), room, data, count);
            check(got, "Cannot resample");
            if (got > 0 &&
                av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(buffer_.data()), got) < got)
                throw Media::MediaError("Cannot queue samples", AVERROR(ENOMEM));
        } catch (const Media::MediaError& e) {
            readerFailed(e);
        }
    }

    // Cuts the queued samples into encoder-sized frames. With a frame size of 1024 and 2500
    // samples queued, it sends two frames and leaves 452 for later; with `final` set, those 452 go
    // out as a short last frame. Only the end of the stream may pass `final`, since fixed-size
    // encoders accept a short frame only there.
    void encodeQueued(bool final) {
        while (av_audio_fifo_size(fifo_.get()) >= frameSize_ ||
               (final && av_audio_fifo_size(fifo_.get()) > 0)) {
            const int n = std::min(frameSize_, av_audio_fifo_size(fifo_.get()));
            Frame frame(av_frame_alloc());
            frame->nb_samples = n;
            frame->format = encoder_->sample_fmt;
            frame->sample_rate = encoder_->sample_rate;
            try {
                check(av_channel_layout_copy(&frame->ch_layout, &encoder_->ch_layout), "Cannot allocate");
                check(av_frame_get_buffer(frame.get(), 0), "Cannot allocate");
                if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), n) < n)
                    throw Media::MediaError("Cannot dequeue samples", AVERROR_BUG);
            } catch (const Media::MediaError& e) {
                readerFailed(e);
            }
            // Timestamps count output samples from zero instead of following the source's: at 1024
            // samples a frame they run 0, 1024, 2048.
            frame->pts = nextPts_;
            nextPts_ += n;
            encode(frame.get());
        }
    }

    // Sends one frame, or null to drain, and writes every packet that is ready. EAGAIN means the
    // encoder wants more input; EOF means it is fully drained.
    void encode(const AVFrame* frame) {
        try {
            check(avcodec_send_frame(encoder_.get(), frame), "Cannot encode");
            Packet packet = newPacket();
            for (;;) {
                int rc = avcodec_receive_packet(encoder_.get(), packet.get());
                if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                    return;
                check(rc, "Cannot encode");
                // The muxer may replace the stream's time base when it writes the header, so the
                // value is read here for each packet and not remembered from setup.
                av_packet_rescale_ts(packet.get(), encoder_->time_base, stream_->time_base);
                packet->stream_index = stream_->index;
                output_.write(packet.get());
            }
        } catch (const Media::MediaError& e) {
            writerFailed(e);
        }
    }

    Source& source_;
    Media::OutputFile& output_;
    Codec decoder_;
    Codec encoder_;
    AVStream* stream_ = nullptr;
    std::unique_ptr<SwrContext, ResamplerDeleter> resampler_;
    std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
    Frame frame_{av_frame_alloc()};
    std::vector<std::uint8_t*> buffer_;
    // Samples per channel that buffer_ can hold.
    int capacity_ = 0;
    int frameSize_ = 4096;
    // Timestamp of the next frame, in samples at the output rate.
    std::int64_t nextPts_ = 0;
};

// Keys that describe the source's encoding or container rather than the music: they would be
// wrong on the new file.
bool isTechnicalKey(const char* key) {
    // Compared without regard to case, as Vorbis comments and other formats differ in how they
    // write their keys.
    static constexpr std::array<const char*, 8> technical = {
        "encoder",      "major_brand", "minor_version", "compatible_brands",
        "handler_name", "vendor_id",   "language",      "creation_time"};
    return std::any_of(technical.begin(), technical.end(),
                       [key](const char* t) { return av_strcasecmp(key, t) == 0; });
}

// An empty key with AV_DICT_IGNORE_SUFFIX matches each entry in turn, which is FFmpeg's way to
// walk a dictionary. DONT_OVERWRITE keeps a key that is already present, so when writeHeader
// copies twice, the container's tag wins over the stream's.
void copyTags(AVDictionary** into, const AVDictionary* from) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(from, "", entry, AV_DICT_IGNORE_SUFFIX)))
        if (!isTechnicalKey(entry->key))
            av_dict_set(into, entry->key, entry->value, AV_DICT_DONT_OVERWRITE);
}

// The source's tags go to the new file whatever container held them: ID3, MP4, FLAC and RIFF tags
// are the container's, while Ogg (Vorbis, Opus) keeps its comments on the audio stream.
void writeHeader(Media::OutputFile& output, const Source& source) {
    copyTags(&output.context()->metadata, source.input->context()->metadata);
    copyTags(&output.context()->metadata, source.stream->metadata);
    try {
        output.writeHeader();
    } catch (const Media::MediaError& e) {
        writerFailed(e);
    }
}

// The trailer and buffered bytes must reach the descriptor before place() syncs and names the
// file. If the muxer fails here, the output name is never created.
void finish(Media::OutputFile& output, PendingOutput& pending) {
    try {
        output.finish();
    } catch (const Media::MediaError& e) {
        writerFailed(e);
    }
    pending.place();
}

} // namespace

ConversionError::ConversionError(Case kind, fs::path url, std::optional<UnderlyingError> underlying)
    : std::runtime_error(describe(kind, url, underlying)), kind_(kind), url_(std::move(url)),
      underlying_(std::move(underlying)) {}

// Only writer failures look at the underlying error, since the user can act on a full or read-only
// drive. A missing output folder, for instance, makes the open fail with ENOENT and leads to the
// message about the folder. Codes not listed, including SafeConverter's 1 and 3, end in the
// general sentence.
std::string ConversionError::userMessage() const {
    switch (kind_) {
    case Case::sourceUnreadable:
        return "The file could not be read. It may have been moved, renamed or deleted.";
    case Case::noAudioTrack:
        return "The file holds no audio.";
    case Case::missingFormatDescription:
        return "The file's audio format could not be recognised.";
    case Case::readerFailed:
        return "The file could not be decoded; it may be damaged.";
    case Case::writerFailed:
        break;
    }
    if (underlying_ && underlying_->domain == "POSIX") {
        switch (underlying_->code) {
        case EROFS:
            return "The output folder is on a read-only drive. Choose another output folder.";
        case ENOSPC:
        case EDQUOT:
            return "The output drive is full. Free some space or choose another output folder.";
        case EACCES:
        case EPERM:
            return "You may not write into the output folder. Choose another output folder.";
        case EEXIST:
            return "A file with the same name appeared in the output folder; nothing was replaced. Convert "
                   "again to use a new name.";
        case ENOENT:
            return "The output folder is no longer there. Choose another output folder.";
        case EIO:
            return "The output drive reported a write error.";
        default:
            break;
        }
    }
    if (underlying_ && underlying_->domain == "SafeConverter" && underlying_->code == kOutputIsSource)
        return "The converted file would replace its own source; nothing was written.";
    return "The converted file could not be written.";
}

ConversionError ConversionError::sourceUnreadable(const fs::path& url) {
    return {Case::sourceUnreadable, url, {}};
}
ConversionError ConversionError::noAudioTrack(const fs::path& url) {
    return {Case::noAudioTrack, url, {}};
}
ConversionError ConversionError::missingFormatDescription(const fs::path& url) {
    return {Case::missingFormatDescription, url, {}};
}
ConversionError ConversionError::writerFailed(std::optional<UnderlyingError> underlying) {
    return {Case::writerFailed, {}, std::move(underlying)};
}
ConversionError ConversionError::readerFailed(std::optional<UnderlyingError> underlying) {
    return {Case::readerFailed, {}, std::move(underlying)};
}

// Rejects an unsupported container before PendingOutput touches the folder. `pending` is declared
// before `output` so that the muxer is destroyed first, while its descriptor is still open.
void remux(const fs::path& sourceURL, const fs::path& outputURL, ContainerKind container) {
    Source source = openSource(sourceURL);
    const char* muxer = muxerFor(container);
    if (!muxer)
        throw ConversionError::writerFailed(UnderlyingError{
            "SafeConverter", 1, "Remux doesn't support output container ." + toString(container)});
    PendingOutput pending(outputURL, sourceURL);
    std::unique_ptr<Media::OutputFile> output;
    AVStream* stream = nullptr;
    try {
        output = std::make_unique<Media::OutputFile>(pending.fd(), muxer, outputURL);
        stream = output->addStream();
        if (avcodec_parameters_copy(stream->codecpar, source.stream->codecpar) < 0)
            throw Media::MediaError("Cannot set up the output", AVERROR(ENOMEM));
        // The tag identifies the codec in the source container's own terms and may be invalid in
        // the new one; zero lets the muxer choose its own.
        stream->codecpar->codec_tag = 0;
        stream->time_base = source.stream->time_base;
    } catch (const Media::MediaError& e) {
        writerFailed(e);
    }
    writeHeader(*output, source);
    Packet packet = newPacket();
    for (;;) {
        bool more;
        try {
            more = source.input->read(packet.get());
        } catch (const Media::MediaError& e) {
            readerFailed(e);
        }
        if (!more)
            break;
        if (packet->stream_index == source.streamIndex) {
            // Converts timestamps and duration to the new stream's unit: 20 in a 1/1000 base
            // becomes 960 in a 1/48000 base. The target is read after the header is written, since
            // the muxer may have changed it.
            av_packet_rescale_ts(packet.get(), source.stream->time_base, stream->time_base);
            // The output has a single stream, whatever index the audio had in the source. The byte
            // position refers to the old file, so it is marked unknown with -1.
            packet->stream_index = 0;
            packet->pos = -1;
            try {
                output->write(packet.get());
            } catch (const Media::MediaError& e) {
                writerFailed(e);
            }
        }
        av_packet_unref(packet.get());
    }
    finish(*output, pending);
}

// The plan is fully checked before PendingOutput is created, so a bad rate, channel count or
// container leaves the output folder untouched. Values missing from the plan come from the source,
// except the depth, which falls back to 16.
void convert(const fs::path& sourceURL, const fs::path& outputURL, const ConversionPlan& plan) {
    Source source = openSource(sourceURL);
    const AVCodecParameters* par = source.stream->codecpar;
    if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)
        throw ConversionError::missingFormatDescription(sourceURL);
    const int rate = static_cast<int>(plan.targetSampleRate.value_or(par->sample_rate));
    const int channels = static_cast<int>(plan.targetChannelCount.value_or(par->ch_layout.nb_channels));
    const Encoding encoding = encodingFor(plan, plan.targetBitDepth.value_or(16));
    if (rate <= 0 || channels <= 0)
        throw ConversionError::writerFailed(UnderlyingError{
            "SafeConverter", 3, fmt::format("Unusable output format: {} Hz, {} channels", rate, channels)});
    PendingOutput pending(outputURL, sourceURL);
    std::unique_ptr<Media::OutputFile> output;
    try {
        output = std::make_unique<Media::OutputFile>(pending.fd(), encoding.muxer, outputURL);
    } catch (const Media::MediaError& e) {
        writerFailed(e);
    }
    // Building the transcoder opens the codecs and adds the output stream, so it has to come
    // before the header, and run() after it.
    Transcoder transcoder(source, *output, plan, encoding, rate, channels);
    writeHeader(*output, source);
    transcoder.run();
    finish(*output, pending);
}

} // namespace KestruneCore::SafeConverter
