/*
 * Turns the item list of an MP4 movie box into an AudioMetadata, and the movie header into a
 * duration. parseMetadata has metadataBox choose the list, looks up each item's row by its type
 * and hands it to readItem, whose row form decides which payload reader runs and which member is
 * set. A second pass over the keyed boxes then fills fields still empty, so it must come after the
 * first. itemKey, keyTable and coverFormat also serve the movie rebuild, which thereby sorts items
 * by the same rules as the reader. Nothing is kept between calls.
 */
#include "DurudEzovoz/MP4/MP4MetadataParser.h"

#include <array>
#include <set>

#include "DurudEzovoz/Lyrics/LRCParser.h"
#include "DurudEzovoz/Lyrics/LyricsText.h"
#include "DurudEzovoz/Lyrics/TTMLParser.h"
#include "DurudEzovoz/MP4/MP4ItemTable.h"
#include "DurudEzovoz/MP4/MP4Text.h"

namespace DurudEzovoz {

using namespace mp4text;

namespace {

// Reads the whole payload into memory. Callers first check the size the atom claims, since they
// then index the bytes at fixed offsets.
Bytes readPayload(const MP4Atom& atom, const FileReader& reader) {
    return reader.read(atom.dataOffset, static_cast<std::int64_t>(atom.dataSize()));
}

// The payload starts with a four-byte type indicator and four bytes that are skipped, so the text
// begins at byte 8. Indicator 2 selects UTF-16BE and every other one UTF-8. A box with nothing
// after those 8 bytes gives nullopt, not an empty string.
std::optional<std::string> readTextDataAtom(const MP4Atom& item, const FileReader& reader) {
    const MP4Atom* data = item.child("data");
    if (!data || data->dataSize() <= 8)
        return std::nullopt;
    Bytes payload = readPayload(*data, reader);
    std::uint32_t indicator = be32(payload.data());
    ByteView value(payload.data() + 8, payload.size() - 8);
    return indicator == 2 ? decodeUTF16BE(value) : decodeUTF8(value);
}

// Takes the year from the first four characters of a date: "2021-05-03" is cut to "2021". Text of
// four characters or fewer is parsed whole.
std::optional<std::int64_t> parseYear(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::string_view s = *text;
    std::size_t scalars = 0, cut = s.size();
    for (std::size_t i = 0; i < s.size(); ++i) {
        // UTF-8 continuation bytes have 10 as their top bits, so only the first byte of a
        // character is counted and the cut never falls inside one.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (scalars == 4) {
                cut = i;
                break;
            }
            ++scalars;
        }
    }
    return lyricstext::parseDecimalInteger(s.substr(0, cut));
}

// Reads the first number of a pair such as "3 of 12": after the 8 header bytes, 00 00 00 03 00 0C
// gives 3 from bytes 10 and 11, and the 12 is not read. A stored 0 means no number.
std::optional<std::int64_t> readIntegerPair(const MP4Atom& item, const FileReader& reader) {
    const MP4Atom* data = item.child("data");
    if (!data || data->dataSize() <= 13)
        return std::nullopt;
    Bytes payload = readPayload(*data, reader);
    std::uint16_t number = be16(payload.data() + 10);
    if (number == 0)
        return std::nullopt;
    return number;
}

std::optional<Artwork> readArtwork(const MP4Atom& item, const FileReader& reader) {
    const MP4Atom* data = item.child("data");
    if (!data || data->dataSize() <= 8)
        return std::nullopt;
    // Covers are large: the picture is read straight into its own buffer, never copied.
    // Bounds first: the buffer is sized from the file's own claim.
    if (data->dataOffset > reader.fileSize() || reader.fileSize() - data->dataOffset < data->dataSize())
        throw StreamingError::outOfBounds(data->dataOffset, reader.fileSize());
    // The 8 header bytes are read apart from the picture, so that the image buffer holds picture
    // bytes alone and can be moved into the Artwork.
    std::uint8_t head[8];
    reader.read(data->dataOffset, head, 8);
    Bytes image(data->dataSize() - 8);
    reader.read(data->dataOffset + 8, image.data(), static_cast<std::int64_t>(image.size()));
    auto format = MP4MetadataParser::coverFormat(be32(head), image);
    if (!format)
        return std::nullopt;
    return Artwork(std::move(image), *format);
}

// The stored code counts from 1 while the ID3v1 list counts from 0, so 18 looks up entry 17. The
// code is held in a signed int, so a stored 0 becomes -1 instead of wrapping to a large number.
std::optional<std::string> readGenreAtom(const MP4Atom& item, const FileReader& reader) {
    const MP4Atom* data = item.child("data");
    if (!data || data->dataSize() <= 9)
        return std::nullopt;
    Bytes payload = readPayload(*data, reader);
    int code = be16(payload.data() + 8);
    return ID3v1Genre::name(code - 1);
}

// Unlike readIntegerPair, this returns a stored 0 as a value.
std::optional<std::int64_t> readUInt16DataAtom(const MP4Atom& item, const FileReader& reader) {
    const MP4Atom* data = item.child("data");
    if (!data || data->dataSize() <= 9)
        return std::nullopt;
    Bytes payload = readPayload(*data, reader);
    return be16(payload.data() + 8);
}

// Here the text sits in the atom itself, after four skipped bytes, with no "data" child as in
// readTextDataAtom.
std::optional<std::string> readReverseDNSText(const MP4Atom& atom, const FileReader& reader) {
    if (atom.dataSize() <= 4)
        return std::nullopt;
    Bytes payload = readPayload(atom, reader);
    return decodeUTF8(ByteView(payload.data() + 4, payload.size() - 4));
}

// Tries TTML when the text looks like XML, then LRC, also when TTML fails or yields nothing.
// Parser errors are swallowed because the caller already holds the plain text, and bad timing must
// not cost the file its other metadata.
std::vector<SynchronizedLyrics> parseSynchronizedLyrics(const std::string& text) {
    // The trimmed view only serves to recognise the format; the parsers get the text as it stands.
    std::string_view trimmed = lyricstext::trimWhitespaceAndNewlines(text);
    if (trimmed.substr(0, 5) == "<?xml" || trimmed.substr(0, 3) == "<tt") {
        try {
            auto sets = TTMLParser().parseLyrics(text);
            if (!sets.empty())
                return sets;
        } catch (const std::exception&) {
        }
    }
    try {
        auto set = LRCParser::parse(text, "und");
        if (!set.lines.empty())
            return {std::move(set)};
    } catch (const std::exception&) {
    }
    return {};
}

// A key of an "mdta" table and the field it names.
struct KeyedField {
    std::string_view name;
    MetadataField field;
};

// The handler type is at bytes 8 to 11 of the payload, so 12 bytes are enough. A missing or short
// handler gives nullopt, which compares unequal to "mdta", so such a box counts as an ordinary
// one.
std::optional<std::string> handlerType(const MP4Atom& meta, const FileReader& reader) {
    const MP4Atom* hdlr = meta.child("hdlr");
    if (!hdlr || hdlr->dataSize() < 12)
        return std::nullopt;
    Bytes p = reader.read(hdlr->dataOffset, 12);
    return fourCCToText(p.data() + 8);
}

// Fields that an "mdta" key names, bare (as ffmpeg writes them) or under Apple's prefix.
constexpr std::array<KeyedField, 11> kKeyedFields = {{
    {"title", MetadataField::title},
    {"artist", MetadataField::artist},
    {"album", MetadataField::album},
    {"album_artist", MetadataField::albumArtist},
    {"genre", MetadataField::genre},
    {"date", MetadataField::year},
    {"year", MetadataField::year},
    {"composer", MetadataField::composer},
    {"comment", MetadataField::comment},
    {"copyright", MetadataField::copyright},
    {"encoder", MetadataField::encoder},
}};

// Both "title" and "com.apple.quicktime.title" give the title field. The match is exact, including
// case.
std::optional<MetadataField> keyedField(std::string_view name) {
    constexpr std::string_view apple = "com.apple.quicktime.";
    if (name.substr(0, apple.size()) == apple)
        name.remove_prefix(apple.size());
    for (const auto& entry : kKeyedFields)
        if (entry.name == name)
            return entry.field;
    return std::nullopt;
}

// The place in the key table that a keyed item's type gives (counted from 1), read from the file
// since the type is a number rather than four characters.
std::uint32_t keyIndex(const MP4Atom& item, const FileReader& reader) {
    std::uint8_t type[4];
    reader.read(item.offset + 4, type, 4);
    return be32(type);
}

// The free-form item's "mean:name" key when it reads as one the model can hold.
std::optional<std::string> reverseDNSKey(const MP4Atom& item, const FileReader& reader) {
    // All three parts must be readable, the value included. Otherwise itemKey reports the item as
    // carried and parseMetadata passes over it.
    const MP4Atom* mean = item.child("mean");
    const MP4Atom* name = item.child("name");
    if (!mean || !name)
        return std::nullopt;
    auto meanText = readReverseDNSText(*mean, reader);
    auto nameText = readReverseDNSText(*name, reader);
    auto value = readTextDataAtom(item, reader);
    if (!meanText || !nameText || !value)
        return std::nullopt;
    return *meanText + ":" + *nameText;
}

// The row's member pointers say where the result goes. A repeated item overwrites the earlier one,
// even with nullopt, except for the genre code and the synchronized lyrics.
void readItem(const MP4ItemRow& row, const MP4Atom& item, const FileReader& reader, bool readCover,
              AudioMetadata& m) {
    switch (row.form) {
    case MP4ItemForm::text:
        m.*row.text = readTextDataAtom(item, reader);
        break;
    case MP4ItemForm::year:
        m.*row.number = parseYear(readTextDataAtom(item, reader));
        break;
    case MP4ItemForm::numberPair:
        m.*row.number = readIntegerPair(item, reader);
        break;
    case MP4ItemForm::genreCode:
        // The code only fills a field that is still empty, while the text form assigns regardless,
        // so a readable text item for the same field wins in either order.
        if (!(m.*row.text))
            m.*row.text = readGenreAtom(item, reader);
        break;
    case MP4ItemForm::cover:
        if (readCover)
            m.artwork = readArtwork(item, reader);
        break;
    case MP4ItemForm::tempo:
        m.*row.number = readUInt16DataAtom(item, reader);
        break;
    case MP4ItemForm::lyrics:
        m.unsynchronizedLyrics = readTextDataAtom(item, reader);
        if (m.unsynchronizedLyrics) {
            auto sets = parseSynchronizedLyrics(*m.unsynchronizedLyrics);
            if (!sets.empty())
                m.synchronizedLyrics = std::move(sets);
        }
        break;
    }
}

} // namespace

// The result points into the tree of `moov`, and the movie rebuild compares it by address with the
// children there, so the tree must outlive it.
const MP4Atom* MP4MetadataParser::metadataBox(const MP4Atom& moov, const FileReader& reader) {
    const MP4Atom* keyed = nullptr;
    for (const auto* udta : moov.childrenOfType("udta"))
        for (const auto* meta : udta->childrenOfType("meta")) {
            if (handlerType(*meta, reader) != "mdta")
                return meta;
            if (!keyed)
                keyed = meta;
        }
    return keyed;
}

// The year is kept as a number and so is converted here; other fields go through their text slot,
// and a field without one gives nullopt.
std::optional<std::string> MP4MetadataParser::keyedText(const AudioMetadata& m, MetadataField field) {
    if (field == MetadataField::year)
        return m.year ? std::optional(std::to_string(*m.year)) : std::nullopt;
    const auto slot = mp4TextSlot(field);
    return slot ? m.*slot : std::nullopt;
}

// After four skipped bytes and a count, entries start at byte 8, each with its size, four skipped
// bytes and the name. For "title" the size is 13, so 5 name bytes are taken and the next entry
// starts at 21.
std::vector<std::string> MP4MetadataParser::keyTable(const MP4Atom& meta, const FileReader& reader) {
    std::vector<std::string> names;
    const MP4Atom* keys = meta.child("keys");
    if (!keys || keys->dataSize() < 8 || handlerType(meta, reader) != "mdta")
        return names;
    Bytes p = readPayload(*keys, reader);
    std::uint32_t count = be32(p.data() + 4);
    std::size_t at = 8;
    // The count is only the file's claim, so the loop also ends with the payload.
    for (std::uint32_t i = 0; i < count && at + 8 <= p.size(); ++i) {
        std::size_t size = be32(p.data() + at);
        // A size below 8 would make `size - 8` wrap, and a size of 0 would never advance. Reading
        // stops rather than skipping the entry, because a name's place is its index.
        if (size < 8 || size > p.size() - at)
            break;
        names.emplace_back(reinterpret_cast<const char*>(p.data() + at + 8), size - 8);
        at += size;
    }
    return names;
}

MP4ItemKey MP4MetadataParser::itemKey(const MP4Atom& item, const FileReader& reader,
                                      const std::vector<std::string>& keys) {
    if (!keys.empty()) {
        std::uint32_t index = keyIndex(item, reader);
        // An ordinary type read as a number is far beyond any real table ("----" is 757935405), so
        // it falls through to the lookups below. An index inside the table is final: an unknown
        // key there means the item is carried.
        if (index >= 1 && index <= keys.size()) {
            if (auto field = keyedField(keys[index - 1]))
                return {MP4ItemKey::Kind::keyed, *field, {}};
            return {};
        }
    }
    if (item.type == "----") {
        if (auto key = reverseDNSKey(item, reader))
            return {MP4ItemKey::Kind::customText, {}, *key};
        return {};
    }
    if (const MP4ItemRow* row = mp4ItemRow(item.type)) {
        if (row->form == MP4ItemForm::lyrics)
            return {MP4ItemKey::Kind::lyrics, {}, {}};
        return {MP4ItemKey::Kind::field, row->field, {}};
    }
    return {};
}

// A missing movie box is an error here, while a missing item list just gives empty metadata.
AudioMetadata MP4MetadataParser::parseMetadata(const std::vector<MP4Atom>& atoms,
                                               const FileReader& reader) const {
    const MP4Atom* moov = findTopLevel(atoms, "moov");
    if (!moov)
        throw MP4Error::atomNotFound("moov");
    return parseMetadata(*moov, reader);
}

// The indicator outranks the bytes: a box marked 13 is reported as JPEG even if it holds a PNG.
std::optional<ArtworkFormat> MP4MetadataParser::coverFormat(std::uint32_t typeIndicator, ByteView image) {
    if (typeIndicator == 13)
        return ArtworkFormat::jpeg;
    if (typeIndicator == 14)
        return ArtworkFormat::png;
    return detectArtworkFormat(image);
}

AudioMetadata MP4MetadataParser::parseMetadata(const MP4Atom& moov, const FileReader& reader,
                                               bool readCover) const {
    AudioMetadata m;
    const MP4Atom* meta = metadataBox(moov, reader);
    const MP4Atom* ilst = meta ? meta->child("ilst") : nullptr;
    if (!ilst)
        return m;
    for (const auto& item : ilst->children) {
        if (item.type == "----") {
            if (auto key = reverseDNSKey(item, reader))
                m.customTextFields[*key] = readTextDataAtom(item, reader).value_or("");
        } else if (const MP4ItemRow* row = mp4ItemRow(item.type)) {
            readItem(*row, item, reader, readCover, m);
        }
    }
    // Keyed items fill what the list leaves empty, the first one of a field winning. Only a
    // field's first keyed item looks at `m`, which then still holds what the list gave it (no
    // copy of the list's metadata, which would copy its cover).
    const AudioMetadata empty;
    // A field is claimed by its first keyed item even when that item has no readable text, so a
    // later one does not step in.
    std::set<MetadataField> filled;
    // This also visits the box used above when it is itself keyed, since the first pass knows
    // items by type and not by table place.
    for (const auto* udta : moov.childrenOfType("udta"))
        for (const auto* keyedMeta : udta->childrenOfType("meta")) {
            auto keys = keyTable(*keyedMeta, reader);
            const MP4Atom* keyedList = keys.empty() ? nullptr : keyedMeta->child("ilst");
            if (!keyedList)
                continue;
            for (const auto& item : keyedList->children) {
                auto key = itemKey(item, reader, keys);
                // The kind must be tested first: a carried key has title as its default field, and
                // inserting that would block a real keyed title.
                if (key.kind != MP4ItemKey::Kind::keyed || !filled.insert(key.field).second ||
                    !sameField(key.field, m, empty))
                    continue;
                auto text = readTextDataAtom(item, reader);
                if (key.field == MetadataField::year)
                    m.year = parseYear(text);
                else if (auto slot = mp4TextSlot(key.field))
                    m.*slot = std::move(text);
            }
        }
    return m;
}

std::optional<AudioTimestamp> MP4MetadataParser::parseDuration(const std::vector<MP4Atom>& atoms,
                                                               const FileReader& reader) const {
    const MP4Atom* moov = findTopLevel(atoms, "moov");
    if (!moov)
        return std::nullopt;
    const MP4Atom* mvhd = moov->child("mvhd");
    if (!mvhd || mvhd->dataSize() <= 7)
        return std::nullopt;
    // The first 32 bytes cover the fields needed in both header versions.
    Bytes p = reader.read(mvhd->dataOffset,
                          static_cast<std::int64_t>(std::min<std::uint64_t>(mvhd->dataSize(), 32)));
    std::uint32_t timescale;
    std::uint64_t duration;
    // Version 1 has 64-bit times, which put the timescale at byte 20 and a 64-bit duration at 24;
    // otherwise they are at 12 and 16. A duration of 180500 at timescale 1000 gives 180.5 seconds.
    if (p[0] == 1) {
        if (p.size() < 32)
            return std::nullopt;
        timescale = be32(&p[20]);
        duration = be64(&p[24]);
    } else {
        if (p.size() < 20)
            return std::nullopt;
        timescale = be32(&p[12]);
        duration = be32(&p[16]);
    }
    if (timescale == 0)
        return std::nullopt;
    return AudioTimestamp::seconds(static_cast<double>(duration) / static_cast<double>(timescale));
}

} // namespace DurudEzovoz
