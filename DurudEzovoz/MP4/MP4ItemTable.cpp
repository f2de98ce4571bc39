/*
 * Maps iTunes item type codes to model fields through one constant table. Lookups scan it row by
 * row and take the first match, so row order matters both to them and to code that walks the span.
 * The table has static storage, so spans and row pointers handed out stay valid.
 */
#include "DurudEzovoz/MP4/MP4ItemTable.h"

#include <array>

namespace DurudEzovoz {

namespace {

using F = MetadataField;
using Form = MP4ItemForm;
using M = AudioMetadata;

constexpr MP4ItemRow textRow(std::string_view type, F field, std::optional<std::string> M::*slot) {
    return {type, field, Form::text, slot, nullptr};
}
constexpr MP4ItemRow numberRow(std::string_view type, F field, Form form,
                               std::optional<std::int64_t> M::*slot) {
    return {type, field, form, nullptr, slot};
}

// Cover and lyrics rows leave both member pointers null, so branch on the form before
// dereferencing either.
constexpr std::array kRows = {
    textRow("©nam", F::title, &M::title),
    textRow("©ART", F::artist, &M::artist),
    textRow("©alb", F::album, &M::album),
    textRow("©gen", F::genre, &M::genre),
    MP4ItemRow{"gnre", F::genre, Form::genreCode, &M::genre, nullptr},
    numberRow("©day", F::year, Form::year, &M::year),
    textRow("©wrt", F::composer, &M::composer),
    textRow("©cmt", F::comment, &M::comment),
    textRow("©too", F::encoder, &M::encoder),
    MP4ItemRow{"©lyr", F::unsynchronizedLyrics, Form::lyrics},
    textRow("aART", F::albumArtist, &M::albumArtist),
    textRow("cprt", F::copyright, &M::copyright),
    numberRow("trkn", F::trackNumber, Form::numberPair, &M::trackNumber),
    numberRow("disk", F::discNumber, Form::numberPair, &M::discNumber),
    MP4ItemRow{"covr", F::artwork, Form::cover},
    numberRow("tmpo", F::bpm, Form::tempo, &M::bpm),
};

} // namespace

std::span<const MP4ItemRow> mp4ItemRows() {
    return kRows;
}

const MP4ItemRow* mp4ItemRow(std::string_view type) {
    for (const auto& row : kRows)
        if (row.type == type)
            return &row;
    return nullptr;
}

// The genre slot comes from the "©gen" row, since the "gnre" row has another form. A year gives
// null because its slot is numeric.
std::optional<std::string> AudioMetadata::*mp4TextSlot(MetadataField field) {
    for (const auto& row : kRows)
        if (row.form == Form::text && row.field == field)
            return row.text;
    return nullptr;
}

} // namespace DurudEzovoz
