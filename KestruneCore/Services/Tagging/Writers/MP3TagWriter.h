#pragma once

#include "KestruneCore/Services/Tagging/Writers/ID3MP4TagWriter.h"
#include "KestruneSupport/ReadOnlyFile.h"

namespace KestruneCore {

// ID3v2 tags of MP3 files. The application's own values are TXXX frames; the audio payload is
// every byte after the ID3v2 tag's whole extent (synchsafe size, footer included).
class MP3TagWriter : public ID3MP4TagWriter {
public:
    explicit MP3TagWriter(std::shared_ptr<TagBackupStore> backups)
        : ID3MP4TagWriter(Format{"mp3", "", nullptr}, backups) {
        backups->addAudioLocator("mp3", locate);
    }

    std::set<std::string> supportedExtensions() const override { return {"mp3"}; }

    AudioSpan audioSpan(const KestruneSupport::ReadOnlyFile& file) const override { return locate(file); }
    static AudioSpan locate(const KestruneSupport::ReadOnlyFile& file);

protected:
    std::optional<AroundAudio> bytesAroundAudio(const DurudEzovoz::AudioFileInfo& info,
                                                const std::filesystem::path& url,
                                                const AudioSpan& audio) const override;
};

} // namespace KestruneCore
