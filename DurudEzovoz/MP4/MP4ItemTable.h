#pragma once

#include <span>
#include <string_view>

#include "DurudEzovoz/Model/AudioMetadata.h"
#include "DurudEzovoz/Model/MetadataField.h"

namespace DurudEzovoz {

// How an item holds its field: text, a year as text, a number beside its total, a genre code
// (read only where no genre text is), the cover pictures, a 16-bit tempo, or the lyrics (both
// lyrics fields, plain or timed).
enum class MP4ItemForm { text, year, numberPair, genreCode, cover, tempo, lyrics };

// One item type of the list: the field it feeds and, for the forms that hold one value, where the
// field lies in the model.
struct MP4ItemRow {
    std::string_view type;
    MetadataField field;
    MP4ItemForm form;
    std::optional<std::string> AudioMetadata::*text = nullptr;
    std::optional<std::int64_t> AudioMetadata::*number = nullptr;
};

// Every item type the reader maps to a field, in the order the builder writes new items. The
// reader, the builder and the merge of a modify all map through it; an item not listed (and not a
// free-form item) is carried over as it stands.
std::span<const MP4ItemRow> mp4ItemRows();
// The row of an item type; null for an item no field is read from.
const MP4ItemRow* mp4ItemRow(std::string_view type);
// Where a text field lies in the model, for items keyed through an "mdta" table; null for a field
// that no text item holds.
std::optional<std::string> AudioMetadata::*mp4TextSlot(MetadataField field);

} // namespace DurudEzovoz
