#pragma once

#include <memory>

#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneCore/Services/Tagging/TagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/FLACMetadata.h"

namespace KestruneCore {

// Writes tags into the Vorbis comment block of FLAC files. Only the metadata region is rebuilt:
// the audio frames are copied into the new file in the kernel and never pass through memory, and
// the PADDING block absorbs the size change where it can, so the frames keep their offset.
// Comments the write does not manage stay byte for byte in their places, and so does the vendor.
class FLACTagWriter : public TagWriter {
public:
    explicit FLACTagWriter(std::shared_ptr<TagBackupStore> backups) : backups_(std::move(backups)) {
        backups_->addAudioLocator("flac", locate);
    }

    std::set<std::string> supportedExtensions() const override { return {"flac"}; }
    ReadTags read(const std::filesystem::path& url) const override;
    TagWriteReceipt write(const TagWriteRequest& request, const std::filesystem::path& url,
                          const ReadTags& existing, const TagFieldPolicySet& policy,
                          const ReceiptHooks& receipts = {}) const override;
    std::string audioHash(const std::filesystem::path& url) const override;
    AudioSpan audioSpan(const KestruneSupport::ReadOnlyFile& file) const override { return locate(file); }
    static AudioSpan locate(const KestruneSupport::ReadOnlyFile& file);

    // The tags a Vorbis comment payload holds; a payload that does not parse gives empty tags.
    static ReadTags parseVorbisCommentsToReadTags(std::span<const std::uint8_t> payload);
    // The comment list after writing `fields` of `request`: every comment of a written key (in any
    // letter case, and its alias such as YEAR for DATE) is replaced by one new comment at the
    // first one's place; a key not yet there is appended; every other comment stays as it was.
    static std::vector<std::string> mergeComments(const std::vector<std::string>& comments,
                                                  const TagWriteRequest& request,
                                                  const std::vector<TagField>& fields);
    // The new block list: every Vorbis comment block carries `payload` (one is inserted after the
    // first block when there is none), and the first PADDING block grows or shrinks so that the
    // metadata region keeps the size `oldRegionSize` (an appended one when there is no PADDING
    // and the region shrank). A region that cannot keep its size grows with 4 KB of padding, so
    // that the next write fits.
    static std::vector<FLACMetadataBlock> rebuildBlocks(const std::vector<FLACMetadataBlock>& blocks,
                                                        const std::vector<std::uint8_t>& payload,
                                                        std::uint64_t oldRegionSize);

private:
    std::shared_ptr<TagBackupStore> backups_;
};

} // namespace KestruneCore
