/*
 * Splits an MP3 into its leading ID3v2 tag and everything behind it, which counts as audio, and
 * has the codec build a new tag to go in front.
 */
#include "KestruneCore/Services/Tagging/Writers/MP3TagWriter.h"
#include "KestruneSupport/ReadOnlyFile.h"

#include <array>

#include "DurudEzovoz/ID3/ID3Writer.h"
#include "KestruneCore/Services/Probe/ID3Helpers.h"

namespace KestruneCore {

AudioSpan MP3TagWriter::locate(const KestruneSupport::ReadOnlyFile& file) {
    // Without ten readable bytes the whole file counts as audio. A tag of 2058 bytes in a file of
    // 5000 gives offset 2058 and length 2942.
    std::array<std::uint8_t, 10> head{};
    const std::uint64_t start =
        file.readAt(0, head.data(), head.size())
            ? static_cast<std::uint64_t>(ID3Helpers::id3v2TagSize(head.data(), head.size()))
            : 0;
    if (start > file.size())
        throw TagWriterError::parseFailure("mp3", "the ID3v2 tag runs past the end of the file");
    if (start == file.size())
        throw TagWriterError::parseFailure("mp3", "no audio data after the ID3v2 tag");
    return {start, file.size() - start};
}

std::optional<ID3MP4TagWriter::AroundAudio>
MP3TagWriter::bytesAroundAudio(const DurudEzovoz::AudioFileInfo& info, const std::filesystem::path& url,
                               const AudioSpan& audio) const {
    // The codec's configured version is the one for files without a tag, as its own modify has it.
    auto plan = DurudEzovoz::ID3Writer().planModify(info, url, DurudEzovoz::ID3Version::v2_3);
    // The codec must measure the old tag exactly as locate does; otherwise the new tag would leave
    // old tag bytes behind or replace audio.
    if (plan.replaces != audio.offset)
        throw TagWriterError::writeFailure(url.string(), "the tag's extent reads two ways");
    return AroundAudio{std::move(plan.tag), std::nullopt};
}

} // namespace KestruneCore
