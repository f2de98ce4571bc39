#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "DurudEzovoz/MP4/MP4AtomBuilder.h"
#include "DurudEzovoz/MP4/MP4MetadataParser.h"
#include "DurudEzovoz/Model/AudioMetadata.h"
#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// What a rewrite keeps of the old user data: the old item list item by item, with the model field
// each feeds and what the reader made of the list, and the boxes around the list.
struct MP4CarriedUserData {
    struct Item {
        MP4ItemKey key;
        Bytes raw;
    };
    std::vector<Item> items; // the old item list, in file order
    AudioMetadata before;    // what the reader reads from it, but for the artwork:
    // The picture the reader shows, where it lies in its item of `items` (a copy in `before` would
    // be a copy of the cover); none when the reader shows none.
    struct Cover {
        std::size_t item = 0;
        std::size_t offset = 0, size = 0;
        ArtworkFormat format = ArtworkFormat::jpeg;
    };
    std::optional<Cover> cover;
    Bytes handler;                   // the old "hdlr" of a keyed ("mdta") metadata box, kept as it is
    std::vector<Bytes> metaLeading;  // "meta" children between "hdlr" and "ilst" (a key table)
    std::vector<Bytes> metaChildren; // "meta" children after "ilst"
    std::vector<Bytes> udtaChildren; // "udta" children other than the metadata box and "chpl"
};

// Writes the iTunes-style item list and the user data box around it. An old item whose field the
// new metadata leaves as it was is copied whole, every value of it (several artists, several
// covers, a full date, its data type); items the model does not read are copied whole; a changed
// field gets a new item in its old item's place, keeping what the model cannot hold (the total
// beside a track or disc number, covers after the first, the data type of a free-form item, the
// header lines of LRC lyrics). Fields that were not there before go at the end. An item keyed
// through an "mdta" table whose field changes gets the new value under its old key (other readers
// show that value too), and goes when the field is emptied.
class MP4MetadataBuilder {
public:
    // Throws MP4Error::writeFailed for a track number, disc number or tempo outside 0...65535.
    Bytes buildIlst(const AudioMetadata& metadata, const MP4CarriedUserData& carried = {}) const;
    Bytes buildUdta(const AudioMetadata& metadata, const std::optional<ChapterList>& chapters,
                    const MP4CarriedUserData& carried = {}) const;
    // The same appended to `w`: the item list, the metadata box and the user data box are written
    // in one go, so that each item (a cover is most of a tag) is copied once.
    void appendUdta(BinaryWriter& w, const AudioMetadata& metadata,
                    const std::optional<ChapterList>& chapters, const MP4CarriedUserData& carried = {}) const;

    // The keyed item `oldItem` with `field`'s value in `metadata`, keeping its key and data type;
    // nullopt when the field is empty.
    std::optional<Bytes> buildKeyedItem(const Bytes& oldItem, MetadataField field,
                                        const AudioMetadata& metadata) const;

    // The lyrics item text: LRC for one plain set (after the given LRC header lines), TTML otherwise.
    static std::string serializeSynchronizedLyrics(const std::vector<SynchronizedLyrics>& lyrics,
                                                   const std::vector<std::string>& lrcHeaderLines = {});

private:
    // The items of the new list: views of the kept ones and of the new ones held here.
    struct Items {
        std::vector<std::pair<MP4ItemKey, Bytes>> fresh;
        std::vector<Bytes> rebuiltKeyed;
        std::vector<ByteView> views;
        std::uint64_t size() const;
    };
    Items ilstItems(const AudioMetadata& metadata, const MP4CarriedUserData& carried) const;

    MP4AtomBuilder atomBuilder;
};

} // namespace DurudEzovoz
