#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "DurudEzovoz/ID3/ID3TextEncoding.h"
#include "DurudEzovoz/Model/AudioMetadata.h"
#include "DurudEzovoz/Model/MetadataField.h"

namespace DurudEzovoz {

// How a frame holds its field: the text itself, a number in one of three spellings, a link, or a
// structure of its own (comment, lyrics, picture, private data, counters) that its own code reads
// and writes.
enum class ID3FieldForm { text, decimal, slashed, year, url, structured };

// One frame of the model: the field it feeds, and where the field lies in the model for the forms
// that hold one value. `onlyIn` names the one version whose tags get the frame written (a year is
// "TYER" in 2.3 and "TDRC" in 2.4); both are read in either.
struct ID3FieldRow {
    std::string_view id;
    MetadataField field;
    ID3FieldForm form;
    std::optional<std::string> AudioMetadata::*text = nullptr;
    std::optional<std::int64_t> AudioMetadata::*number = nullptr;
    std::optional<URL> AudioMetadata::*url = nullptr;
    std::optional<ID3Version> onlyIn;
};

// Every frame the reader maps to a field, in the order the builder writes the one-value frames.
// The reader, the builder and the merge of a modify all map through it; a frame not listed (and
// not a custom text or link, a described comment or a chapter frame) is carried over as it stands.
std::span<const ID3FieldRow> id3FieldRows();
// The row of a frame id; null for a frame no field is read from.
const ID3FieldRow* id3FieldRow(std::string_view id);

// Reads a text or link frame's value into the row's field (a number that does not parse empties
// it; a link that does not parse leaves it as it was).
void readID3Field(const ID3FieldRow& row, const std::string& value, AudioMetadata& metadata);
// The value a text or link frame of the row holds for `metadata`; none when the field is empty.
std::optional<std::string> id3FieldValue(const ID3FieldRow& row, const AudioMetadata& metadata);

} // namespace DurudEzovoz
