/*
 * Ties frame ids to metadata fields through one constant table, and moves values through its rows
 * in both directions. A row's form selects the conversion and which of the three member pointers
 * is used: readID3Field writes through that pointer and id3FieldValue reads through it. Structured
 * rows have no pointer, so both functions leave them alone. Rows are handed out by address and
 * stay valid for the life of the program.
 */
#include "DurudEzovoz/ID3/ID3FieldTable.h"

#include <array>

#include <fmt/format.h>

#include "DurudEzovoz/ID3/ID3Reader.h"

namespace DurudEzovoz {

namespace {

using F = MetadataField;
using Form = ID3FieldForm;
using M = AudioMetadata;

// The row builders keep form and pointer in step. The switches below depend on that, since they
// follow the pointer the form calls for without testing it for null.
constexpr ID3FieldRow textRow(std::string_view id, F field, std::optional<std::string> M::*slot) {
    return {id, field, Form::text, slot, nullptr, nullptr, std::nullopt};
}
// Takes the form as an argument because numbers have three spellings; leaving out onlyIn ties the
// row to no version.
constexpr ID3FieldRow numberRow(std::string_view id, F field, Form form, std::optional<std::int64_t> M::*slot,
                                std::optional<ID3Version> onlyIn = std::nullopt) {
    return {id, field, form, nullptr, slot, nullptr, onlyIn};
}
constexpr ID3FieldRow urlRow(std::string_view id, F field, std::optional<URL> M::*slot) {
    return {id, field, Form::url, nullptr, nullptr, slot, std::nullopt};
}
constexpr ID3FieldRow structuredRow(std::string_view id, F field) {
    return {id, field, Form::structured, nullptr, nullptr, nullptr, std::nullopt};
}

// Ids are unique here but fields are not: TYER and TDRC both feed the year, so a search by field
// alone can match two rows. The array takes its length from the list, so adding a row needs no
// count changed.
constexpr std::array kRows = {
    textRow("TIT2", F::title, &M::title),
    textRow("TPE1", F::artist, &M::artist),
    textRow("TALB", F::album, &M::album),
    textRow("TCON", F::genre, &M::genre),
    numberRow("TYER", F::year, Form::decimal, &M::year, ID3Version::v2_3),
    numberRow("TDRC", F::year, Form::year, &M::year, ID3Version::v2_4),
    numberRow("TRCK", F::trackNumber, Form::slashed, &M::trackNumber),
    numberRow("TPOS", F::discNumber, Form::slashed, &M::discNumber),
    textRow("TPE2", F::albumArtist, &M::albumArtist),
    textRow("TCOM", F::composer, &M::composer),
    textRow("TPUB", F::publisher, &M::publisher),
    textRow("TCOP", F::copyright, &M::copyright),
    textRow("TENC", F::encoder, &M::encoder),
    numberRow("TBPM", F::bpm, Form::decimal, &M::bpm),
    textRow("TKEY", F::key, &M::key),
    textRow("TLAN", F::language, &M::language),
    textRow("TSRC", F::isrc, &M::isrc),
    urlRow("WOAR", F::artistURL, &M::artistURL),
    urlRow("WOAS", F::audioSourceURL, &M::audioSourceURL),
    urlRow("WOAF", F::audioFileURL, &M::audioFileURL),
    urlRow("WPUB", F::publisherURL, &M::publisherURL),
    urlRow("WCOM", F::commercialURL, &M::commercialURL),
    structuredRow("COMM", F::comment),
    structuredRow("USLT", F::unsynchronizedLyrics),
    structuredRow("SYLT", F::synchronizedLyrics),
    structuredRow("APIC", F::artwork),
    structuredRow("PRIV", F::privateData),
    structuredRow("UFID", F::uniqueFileIdentifiers),
    structuredRow("PCNT", F::playCount),
    structuredRow("POPM", F::rating),
};

} // namespace

std::span<const ID3FieldRow> id3FieldRows() {
    return kRows;
}

// Compares the whole id, case included. The pointer leads into the table and must not be freed.
const ID3FieldRow* id3FieldRow(std::string_view id) {
    for (const auto& row : kRows)
        if (row.id == id)
            return &row;
    return nullptr;
}

void readID3Field(const ID3FieldRow& row, const std::string& value, AudioMetadata& m) {
    switch (row.form) {
    case Form::text:
        m.*row.text = value;
        break;
    case Form::decimal:
        m.*row.number = ID3Reader::decimalInteger(value);
        break;
    case Form::slashed:
        m.*row.number = ID3Reader::slashNumber(value);
        break;
    case Form::year:
        m.*row.number = ID3Reader::yearNumber(value);
        break;
    case Form::url:
        if (auto u = URL::parse(value))
            m.*row.url = *u;
        break;
    case Form::structured:
        break;
    }
}

std::optional<std::string> id3FieldValue(const ID3FieldRow& row, const AudioMetadata& m) {
    switch (row.form) {
    case Form::text:
        // A string that is set but empty comes back as a value; only an unset field gives none.
        return m.*row.text;
    case Form::decimal:
    case Form::slashed:
    case Form::year:
        // Tests whether a number is set, not whether it is nonzero, so 0 gives "0". The three
        // number forms come out alike as bare digits: track 7 gives "7", with no slash.
        if (const auto& n = m.*row.number)
            return fmt::format("{}", *n);
        return std::nullopt;
    case Form::url:
        if (const auto& u = m.*row.url)
            return u->absoluteString();
        return std::nullopt;
    case Form::structured:
        return std::nullopt;
    }
    // Reached only by a form value outside the enum; it gives that path a result too.
    return std::nullopt;
}

} // namespace DurudEzovoz
