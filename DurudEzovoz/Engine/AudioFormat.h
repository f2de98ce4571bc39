/*
 * Names the audio formats and sorts them by tag system: mp3 uses ID3, the other two MP4. The
 * engine picks its reader or writer by this split once the format is detected.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "DurudEzovoz/Model/Bytes.h"

namespace DurudEzovoz {

enum class AudioFormat { mp3, m4a, m4b };

std::string_view toString(AudioFormat format);
std::optional<AudioFormat> audioFormatFromString(std::string_view raw);
const std::vector<AudioFormat>& allAudioFormats();
std::vector<std::string_view> fileExtensions(AudioFormat format);
inline bool usesID3(AudioFormat f) {
    return f == AudioFormat::mp3;
}
// Defined as the opposite of usesID3, so a new enumerator counts as MP4 until both are revisited.
inline bool usesMP4(AudioFormat f) {
    return f != AudioFormat::mp3;
}

// Sniffs the first bytes, falling back to the extension; throws the file reader's StreamingError.
std::optional<AudioFormat> detectAudioFormat(const std::filesystem::path& path);
std::optional<AudioFormat> detectAudioFormatFromMagicBytes(ByteView bytes);
std::optional<AudioFormat> detectAudioFormatFromExtension(std::string_view extension);

} // namespace DurudEzovoz
