#pragma once

#include <optional>
#include <string_view>

#include "KestruneCore/Services/Tagging/Writers/ID3MP4TagWriter.h"
#include "KestruneSupport/ReadOnlyFile.h"

namespace KestruneCore {

// iTunes-style metadata of M4A and M4B files. The application's own values, the musical key
// included, are free-form items under "com.apple.iTunes"; the audio payload is the first
// top-level mdat atom's content.
class M4ATagWriter : public ID3MP4TagWriter {
public:
    // The musical key's free-form item name (read back in any letter case).
    static constexpr const char* musicalKeyItemName = "initialkey";

    explicit M4ATagWriter(std::shared_ptr<TagBackupStore> backups)
        : ID3MP4TagWriter(Format{"m4a", "com.apple.iTunes:", musicalKeyItemName}, backups) {
        for (const char* ext : {"m4a", "m4b"})
            backups->addAudioLocator(ext, locate);
    }

    std::set<std::string> supportedExtensions() const override { return {"m4a", "m4b"}; }

    struct AtomRange {
        std::uint64_t payloadOffset;
        std::uint64_t payloadLength;
        bool operator==(const AtomRange&) const = default;
    };
    // The payload of the first top-level atom of a type, walking atom headers only; none when a
    // malformed size is met first, or when that atom's payload is empty.
    static std::optional<AtomRange> findTopLevelAtom(std::string_view name,
                                                     const KestruneSupport::ReadOnlyFile& file);

    AudioSpan audioSpan(const KestruneSupport::ReadOnlyFile& file) const override { return locate(file); }
    static AudioSpan locate(const KestruneSupport::ReadOnlyFile& file);

protected:
    // The movie box the codec plans around the new metadata, in the room of the old one and the
    // padding boxes that follow it (then nothing else moves), or with new padding where it does not
    // fit. None for files the codec rebuilds itself.
    std::optional<AroundAudio> bytesAroundAudio(const DurudEzovoz::AudioFileInfo& info,
                                                const std::filesystem::path& url,
                                                const AudioSpan& audio) const override;
};

} // namespace KestruneCore
