#pragma once

#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "DurudEzovoz/Engine/DurudEzovozEngine.h"
#include "KestruneSupport/ReadOnlyFile.h"
#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneCore/Services/Tagging/TagWriter.h"

namespace KestruneCore {

// The writer of ID3v2 tags and MP4 item lists, the part the MP3 and M4A writers share: they read
// and change tags through the tag codec's engine (whose merge keeps everything a write does not
// change) and differ only in which bytes are the audio payload and in how the application's own
// fields are keyed.
class ID3MP4TagWriter : public TagWriter {
public:
    ReadTags read(const std::filesystem::path& url) const override;
    TagWriteReceipt write(const TagWriteRequest& request, const std::filesystem::path& url,
                          const ReadTags& existing, const TagFieldPolicySet& policy,
                          const ReceiptHooks& receipts = {}) const override;
    std::string audioHash(const std::filesystem::path& url) const override;

protected:
    struct Format {
        // "mp3" or "m4a": the format named in parse failures.
        std::string name;
        // Put before the application's own keys among the codec's custom text fields:
        // "com.apple.iTunes:" for MP4 free-form items, nothing for ID3 TXXX frames.
        std::string customKeyPrefix;
        // Where the musical key goes: the codec's key field (nullptr), or a custom field.
        const char* musicalKeyCustomKey;
    };

    ID3MP4TagWriter(Format format, std::shared_ptr<TagBackupStore> backups);
    // The bytes before and after the audio payload after writing `info`, for formats whose tag is
    // built here (no suffix: the bytes after the audio stay as they are); none where the codec
    // rebuilds the file itself.
    struct AroundAudio {
        std::vector<std::uint8_t> prefix;
        std::optional<std::vector<std::uint8_t>> suffix;
    };
    virtual std::optional<AroundAudio> bytesAroundAudio(const DurudEzovoz::AudioFileInfo& info,
                                                        const std::filesystem::path& url,
                                                        const AudioSpan& audio) const {
        return std::nullopt;
    }

private:
    DurudEzovoz::DurudEzovozEngine engine() const;
    std::unique_ptr<KestruneSupport::ReadOnlyFile> open(const std::filesystem::path& url) const;
    // Refuses a file whose first bytes say another format than this writer's (contentMismatch).
    void requireContentAsNamed(const std::filesystem::path& url,
                               const KestruneSupport::ReadOnlyFile& file) const;
    std::string hashFile(const std::filesystem::path& url) const;

    Format format_;
    std::shared_ptr<TagBackupStore> backups_;
};

} // namespace KestruneCore
