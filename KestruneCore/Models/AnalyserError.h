#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace KestruneCore {

// The one error of the scan and analysis pipeline. what() is the English description
// that becomes a track's failure reason or a quality note, so it reaches the user verbatim.
class AnalyserError : public std::runtime_error {
public:
    enum class Kind {
        fileUnreadable,
        noAudioTrack,
        noFormatDescription,
        unsupportedCodec,
        zeroDuration,
        cancelled,
        // A readable file whose contents are no audio at all (text, a web page, noise), whatever
        // its name says; told apart from a file that could not be read.
        notAudio
    };

    static AnalyserError fileUnreadable(const std::filesystem::path& file);
    // With why it could not be read ("it is a FIFO").
    static AnalyserError fileUnreadable(const std::filesystem::path& file, const std::string& reason);
    static AnalyserError noAudioTrack();
    static AnalyserError noFormatDescription();
    static AnalyserError unsupportedCodec();
    static AnalyserError zeroDuration();
    static AnalyserError cancelled();
    static AnalyserError notAudio();

    Kind kind() const { return kind_; }
    // The unreadable file; only for fileUnreadable.
    const std::optional<std::filesystem::path>& file() const { return file_; }
    std::string errorDescription() const { return what(); }

private:
    AnalyserError(Kind kind, std::optional<std::filesystem::path> file, const std::string& reason = {});
    static std::string describe(Kind kind, const std::optional<std::filesystem::path>& file);

    Kind kind_;
    std::optional<std::filesystem::path> file_;
};

} // namespace KestruneCore
