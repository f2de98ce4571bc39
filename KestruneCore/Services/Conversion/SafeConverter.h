#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "KestruneCore/Models/ConversionPlan.h"

namespace KestruneCore::SafeConverter {

// An error beneath a conversion failure, in the platform's terms: where it comes from
// ("SafeConverter", "FFmpeg", "POSIX"), its code and its text.
struct UnderlyingError {
    std::string domain;
    int code = 0;
    std::string description;

    bool operator==(const UnderlyingError&) const = default;
};

// Why a conversion failed. Its text (what()) is the case name with its payload, e.g.
// `sourceUnreadable("file:///Music/a.mp3")` or
// `writerFailed(underlying: Error Domain=SafeConverter Code=1 "Lossless convert path ...")`.
class ConversionError : public std::runtime_error {
public:
    enum class Case { sourceUnreadable, noAudioTrack, missingFormatDescription, writerFailed, readerFailed };

    static ConversionError sourceUnreadable(const std::filesystem::path& url);
    static ConversionError noAudioTrack(const std::filesystem::path& url);
    static ConversionError missingFormatDescription(const std::filesystem::path& url);
    static ConversionError writerFailed(std::optional<UnderlyingError> underlying);
    static ConversionError readerFailed(std::optional<UnderlyingError> underlying);

    Case kind() const { return kind_; }
    // What went wrong and what to do, in plain words for the user; what() keeps the particulars
    // (case, codes, paths) for the debug log.
    std::string userMessage() const;
    // The source for the first three cases; empty otherwise.
    const std::filesystem::path& url() const { return url_; }
    const std::optional<UnderlyingError>& underlying() const { return underlying_; }

private:
    ConversionError(Case kind, std::filesystem::path url, std::optional<UnderlyingError> underlying);
    Case kind_;
    std::filesystem::path url_;
    std::optional<UnderlyingError> underlying_;
};

// Copies the source's first audio stream unchanged, packet for packet, into a new file in
// `container` (mp4 is written as M4A). The source is only read.
//
// Both operations write into an unnamed temporary file beside the output (a named hidden
// sibling where the filesystem has none), and only a complete, synced result is placed at
// `outputURL`, without replacing anything: an existing output, or an output that is the source
// itself (same device and inode), is refused. A failure, a full disk or a killed process leaves
// no partial file. Every step's return code is checked, so a failing writer ends the job with
// writerFailed instead of stalling it. Throws ConversionError.
void remux(const std::filesystem::path& sourceURL, const std::filesystem::path& outputURL,
           ContainerKind container);

// Decodes the first audio stream, resamples and mixes it to the plan's rate (else the source's,
// rounded), channel count (else the source's) and depth (else 16 bits), and encodes it as the
// plan's container says: AAC or ALAC in M4A, FLAC, WAV (little-endian) or AIFF (big-endian)
// integer PCM. mp3, ogg and unknown targets fail with writerFailed before anything is written.
void convert(const std::filesystem::path& sourceURL, const std::filesystem::path& outputURL,
             const ConversionPlan& plan);

} // namespace KestruneCore::SafeConverter
