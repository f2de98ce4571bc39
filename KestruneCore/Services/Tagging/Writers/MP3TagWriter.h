#pragma once

#include "KestruneCore/Services/Tagging/Writers/EngineTagWriter.h"
#include "KestruneCore/Support/ReadOnlyFile.h"

namespace KestruneCore {

// ID3v2 tags of MP3 files. The application's own values are TXXX frames; the audio payload is
// every byte after the ID3v2 tag's whole extent (synchsafe size, footer included).
class MP3TagWriter : public EngineTagWriter {
public:
    explicit MP3TagWriter(std::shared_ptr<TagBackupStore> backups)
        : EngineTagWriter(Format{"mp3", "", nullptr}, std::move(backups)) {}

    std::set<std::string> supportedExtensions() const override { return {"mp3"}; }

protected:
    std::string hashAudio(const ReadOnlyFile& file) const override;
};

} // namespace KestruneCore
