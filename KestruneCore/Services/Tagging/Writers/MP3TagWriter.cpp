#include "KestruneCore/Services/Tagging/Writers/MP3TagWriter.h"
#include "KestruneCore/Support/ReadOnlyFile.h"

#include <array>

#include "KestruneCore/Services/Probe/ID3Helpers.h"

namespace KestruneCore {

std::string MP3TagWriter::hashAudio(const ReadOnlyFile& file) const {
    std::array<std::uint8_t, 10> head{};
    const std::uint64_t start =
        file.readAt(0, head.data(), head.size())
            ? static_cast<std::uint64_t>(ID3Helpers::id3v2TagSize(head.data(), head.size()))
            : 0;
    if (start > file.size())
        throw TagWriterError::parseFailure("mp3", "the ID3v2 tag runs past the end of the file");
    if (start == file.size())
        throw TagWriterError::parseFailure("mp3", "no audio data after the ID3v2 tag");
    return sha256HexOfDescriptor(file.fd(), start);
}

} // namespace KestruneCore
