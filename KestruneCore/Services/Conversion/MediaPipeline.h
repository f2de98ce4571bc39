#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

extern "C" {
struct AVFormatContext;
struct AVStream;
struct AVPacket;
struct AVIOContext;
}

// Our small layer over libavformat: inputs opened only through the file protocol (so that no
// playlist or reference inside a user's file makes the demuxer open anything else), and outputs
// written through a file descriptor we created ourselves. Every call's return code is checked;
// a failure throws MediaError.
namespace KestruneCore::Media {

class MediaError : public std::runtime_error {
public:
    MediaError(std::string context, int code);
    int code() const { return code_; }
    const std::string& context() const { return context_; }

private:
    std::string context_;
    int code_;
};

// FFmpeg's text for an error code.
std::string errorText(int code);

class InputFile {
public:
    // `formatName`: the demuxer to use ("mov", "mp3" ...), or nullopt to let FFmpeg probe.
    InputFile(const std::filesystem::path& path, const std::optional<std::string>& formatName);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    AVFormatContext* context() const { return ctx_; }
    // The first audio stream in stream order (not FFmpeg's "best"); -1 when there is none.
    int firstAudioStream() const;
    AVStream* stream(int index) const;
    // The next packet; false at the end of the data. Throws on a read error.
    bool read(AVPacket* packet);

private:
    AVFormatContext* ctx_ = nullptr;
};

class OutputFile {
public:
    // Writes the named muxer's format into `fd`, which stays owned by the caller. `name` is the
    // file's final path: muxers check its extension and name it in their messages.
    OutputFile(int fd, const std::string& muxer, const std::filesystem::path& name);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    AVFormatContext* context() const { return ctx_; }
    AVStream* addStream();
    void writeHeader();
    void write(AVPacket* packet);
    // Writes the trailer and flushes everything to the descriptor.
    void finish();

private:
    void checkIO(const char* what);

    AVFormatContext* ctx_ = nullptr;
    AVIOContext* io_ = nullptr;

public:
    struct Sink; // the descriptor and its first write error

private:
    Sink* sink_ = nullptr;
};

} // namespace KestruneCore::Media
