#include "KestruneCore/Services/Conversion/MediaPipeline.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace KestruneCore::Media {

MediaError::MediaError(std::string context, int code)
    : std::runtime_error(fmt::format("{}: {}", context, errorText(code))), context_(std::move(context)),
      code_(code) {}

std::string errorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

namespace {
void check(int rc, const std::string& what) {
    if (rc < 0)
        throw MediaError(what, rc);
}
} // namespace

InputFile::InputFile(const std::filesystem::path& path, const std::optional<std::string>& formatName) {
    const AVInputFormat* format = nullptr;
    if (formatName) {
        format = av_find_input_format(formatName->c_str());
        if (!format)
            throw MediaError("No demuxer " + *formatName, AVERROR_DEMUXER_NOT_FOUND);
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + std::filesystem::absolute(path).string();
    int rc = avformat_open_input(&ctx_, url.c_str(), format, &options);
    av_dict_free(&options);
    check(rc, "Cannot open " + path.string());
    rc = avformat_find_stream_info(ctx_, nullptr);
    if (rc < 0) {
        avformat_close_input(&ctx_);
        throw MediaError("Cannot read the streams of " + path.string(), rc);
    }
}

InputFile::~InputFile() {
    avformat_close_input(&ctx_);
}

int InputFile::firstAudioStream() const {
    for (unsigned i = 0; i < ctx_->nb_streams; ++i)
        if (ctx_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            return static_cast<int>(i);
    return -1;
}

AVStream* InputFile::stream(int index) const {
    return ctx_->streams[index];
}

bool InputFile::read(AVPacket* packet) {
    int rc = av_read_frame(ctx_, packet);
    if (rc == AVERROR_EOF)
        return false;
    check(rc, "Cannot read");
    return true;
}

struct OutputFile::Sink {
    int fd;
    int error = 0;
};

namespace {

int writeToFd(void* opaque, std::uint8_t* data, int size) {
    auto* sink = static_cast<OutputFile::Sink*>(opaque);
    int done = 0;
    while (done < size) {
        ssize_t n = ::write(sink->fd, data + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            sink->error = errno;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    return size;
}

std::int64_t seekInFd(void* opaque, std::int64_t offset, int whence) {
    auto* sink = static_cast<OutputFile::Sink*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(sink->fd, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    off_t at = ::lseek(sink->fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

} // namespace

OutputFile::OutputFile(int fd, const std::string& muxer, const std::filesystem::path& name) {
    sink_ = new Sink{fd};
    check(avformat_alloc_output_context2(&ctx_, nullptr, muxer.c_str(), name.c_str()), "No muxer " + muxer);
    constexpr int bufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    io_ = avio_alloc_context(buffer, bufferSize, 1, sink_, nullptr, writeToFd, seekInFd);
    if (!io_) {
        av_free(buffer);
        throw MediaError("Cannot set up output", AVERROR(ENOMEM));
    }
    io_->seekable = AVIO_SEEKABLE_NORMAL;
    ctx_->pb = io_;
    ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
}

OutputFile::~OutputFile() {
    avformat_free_context(ctx_);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    delete sink_;
}

AVStream* OutputFile::addStream() {
    AVStream* s = avformat_new_stream(ctx_, nullptr);
    if (!s)
        throw MediaError("Cannot add a stream", AVERROR(ENOMEM));
    return s;
}

void OutputFile::checkIO(const char* what) {
    if (sink_->error)
        throw MediaError(what, AVERROR(sink_->error));
    if (io_->error < 0)
        throw MediaError(what, io_->error);
}

void OutputFile::writeHeader() {
    check(avformat_write_header(ctx_, nullptr), "Cannot write the header");
    checkIO("Cannot write the header");
}

void OutputFile::write(AVPacket* packet) {
    check(av_interleaved_write_frame(ctx_, packet), "Cannot write");
    checkIO("Cannot write");
}

void OutputFile::finish() {
    check(av_write_trailer(ctx_), "Cannot finish");
    avio_flush(io_);
    checkIO("Cannot finish");
}

} // namespace KestruneCore::Media
