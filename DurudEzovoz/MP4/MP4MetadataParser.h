#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DurudEzovoz/ID3/ID3v1Tag.h"
#include "DurudEzovoz/MP4/MP4Atom.h"
#include "DurudEzovoz/Model/AudioMetadata.h"
#include "DurudEzovoz/Model/AudioTimestamp.h"
#include "DurudEzovoz/Model/MetadataField.h"
#include "DurudEzovoz/Streaming/FileReader.h"

namespace DurudEzovoz {

// What one item of the list feeds in the model: a field, a custom text (free-form "----" items, by
// their "mean:name"), the lyrics (both lyrics fields), a field named through an "mdta" key table
// ("keyed"), or nothing (the item is carried over as it stands on every write).
struct MP4ItemKey {
    enum class Kind { carried, field, customText, lyrics, keyed };
    Kind kind = Kind::carried;
    MetadataField field = MetadataField::title;
    std::string name;
    bool operator==(const MP4ItemKey&) const = default;
};

// Reads the iTunes-style item list and the movie duration. The item list is the one in the first
// "meta" box of the user data whose handler is not "mdta", or else in the first "mdta" one: metadata
// keyed through an "mdta" key table (as ffmpeg writes it on request) names its items by their place
// in the table, and other readers take the first meta box's list, so the codec's own items join
// such a list when it is the only one. Keyed items whose key names a field (title, artist, date
// and the like, bare or under "com.apple.quicktime.") fill that field when no item of the list does.
class MP4MetadataParser {
public:
    // Throws MP4Error::atomNotFound("moov") and the reader's errors.
    AudioMetadata parseMetadata(const std::vector<MP4Atom>& atoms, const FileReader& reader) const;
    // With `readCover` false the artwork stays empty and the cover is not read (a writer that holds
    // the cover's item compares with it there: see coverFormat).
    AudioMetadata parseMetadata(const MP4Atom& moov, const FileReader& reader, bool readCover = true) const;
    std::optional<AudioTimestamp> parseDuration(const std::vector<MP4Atom>& atoms,
                                                const FileReader& reader) const;

    // The "meta" box that holds the item list the codec reads and writes; null when there is none.
    static const MP4Atom* metadataBox(const MP4Atom& moov, const FileReader& reader);
    // `keys`: the key table of the item's meta box (empty for a list without one).
    static MP4ItemKey itemKey(const MP4Atom& item, const FileReader& reader,
                              const std::vector<std::string>& keys = {});
    // The text a keyed item holds for `field` of `metadata` (the year in decimal); nullopt when empty.
    static std::optional<std::string> keyedText(const AudioMetadata& metadata, MetadataField field);
    // The format of the image in a cover's data box: by the box's type indicator (13 JPEG, 14 PNG),
    // else by the image's first bytes; none when neither tells, and the cover is not read.
    static std::optional<ArtworkFormat> coverFormat(std::uint32_t typeIndicator, ByteView image);
    // The key names of an "mdta" meta box, item n's name at place n - 1; empty for any other box.
    static std::vector<std::string> keyTable(const MP4Atom& meta, const FileReader& reader);
};

} // namespace DurudEzovoz
