/*
 * Maps formats to their names and works out a file's format from its first bytes and its
 * extension. The byte signature wins over the extension, which decides when the bytes match
 * nothing or when both point to MP4. The names double as file extensions, so extension detection
 * ends in the same lookup as parsing a name.
 */
#include "DurudEzovoz/Engine/AudioFormat.h"

#include <algorithm>

#include "DurudEzovoz/Streaming/FileReader.h"

namespace DurudEzovoz {

std::string_view toString(AudioFormat format) {
    switch (format) {
    case AudioFormat::mp3:
        return "mp3";
    case AudioFormat::m4a:
        return "m4a";
    case AudioFormat::m4b:
        return "m4b";
    }
    return "mp3";
}

std::optional<AudioFormat> audioFormatFromString(std::string_view raw) {
    for (AudioFormat f : allAudioFormats())
        if (toString(f) == raw)
            return f;
    return std::nullopt;
}

const std::vector<AudioFormat>& allAudioFormats() {
    static const std::vector<AudioFormat> all{AudioFormat::mp3, AudioFormat::m4a, AudioFormat::m4b};
    return all;
}

std::vector<std::string_view> fileExtensions(AudioFormat format) {
    return {toString(format)};
}

std::optional<AudioFormat> detectAudioFormatFromMagicBytes(ByteView b) {
    if (b.size() < 2)
        return std::nullopt;
    if (b.size() >= 3 && b[0] == 'I' && b[1] == 'D' && b[2] == '3')
        return AudioFormat::mp3;
    // An MPEG frame starts with eleven set bits: 0xFF, then a byte of at least 0xE0, as in FF FB.
    if (b[0] == 0xFF && b[1] >= 0xE0)
        return AudioFormat::mp3;
    if (b.size() < 8)
        return std::nullopt;
    // An MP4 box has its size in bytes 0 to 3 and its type in 4 to 7; the brand of an ftyp box
    // follows at 8.
    if (!(b[4] == 'f' && b[5] == 't' && b[6] == 'y' && b[7] == 'p'))
        return std::nullopt;
    if (b.size() < 12)
        return AudioFormat::m4a;
    if (b[8] == 'M' && b[9] == '4' && b[10] == 'B' && b[11] == ' ')
        return AudioFormat::m4b;
    return AudioFormat::m4a;
}

std::optional<AudioFormat> detectAudioFormatFromExtension(std::string_view extension) {
    std::string e;
    for (char c : extension)
        e += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    auto first = e.find_first_not_of('.');
    if (first == std::string::npos)
        return std::nullopt;
    // Drops dots at both ends: ".m4b" has first 1 and last 3, so 3 characters remain, "m4b".
    e = e.substr(first, e.find_last_not_of('.') - first + 1);
    return audioFormatFromString(e);
}

std::optional<AudioFormat> detectAudioFormat(const std::filesystem::path& path) {
    FileReader reader(path);
    auto byExtension = detectAudioFormatFromExtension(path.extension().string());
    if (reader.fileSize() < 2) {
        reader.close();
        return byExtension;
    }
    Bytes head;
    try {
        head = reader.read(0, static_cast<std::int64_t>(std::min<std::uint64_t>(reader.fileSize(), 12)));
    } catch (...) {
        reader.close();
        throw;
    }
    reader.close();
    auto byMagic = detectAudioFormatFromMagicBytes(head);
    if (!byMagic)
        return byExtension;
    // The brand does not settle M4A against M4B, so a file branded M4A but named book.m4b counts
    // as m4b.
    if (usesMP4(*byMagic) && byExtension && usesMP4(*byExtension))
        return byExtension;
    return byMagic;
}

} // namespace DurudEzovoz
