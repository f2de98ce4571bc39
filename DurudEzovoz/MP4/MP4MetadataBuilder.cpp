/*
 * Builds the MP4 item list and the user data box around it by comparing the new metadata with what
 * was read from the old list. Each old item carries a key naming what it feeds; an unchanged key
 * keeps its old bytes, a changed one gets a rebuilt item or none. The list is first gathered as
 * views, so box sizes are known before anything is written, and then the bytes go out in one pass.
 * Those views point into the carried data and into the gathered result, so both must outlive the
 * writing.
 */
#include "DurudEzovoz/MP4/MP4MetadataBuilder.h"

#include <algorithm>

#include <fmt/format.h>

#include "DurudEzovoz/Lyrics/LRCParser.h"
#include "DurudEzovoz/Lyrics/TTMLDocument.h"
#include "DurudEzovoz/Lyrics/TTMLExporter.h"
#include "DurudEzovoz/MP4/MP4Atom.h"
#include "DurudEzovoz/MP4/MP4ChapterBuilder.h"
#include "DurudEzovoz/MP4/MP4ItemTable.h"
#include "DurudEzovoz/MP4/MP4Text.h"
#include "DurudEzovoz/Streaming/BinaryWriter.h"
#include "KestruneSupport/Unicode.h"

namespace DurudEzovoz {

namespace {

// Gives a view, not a copy, so the string must stay alive and unmodified while the view is in use.
ByteView bytesOf(const std::string& s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The "data" boxes inside a serialised item, whole (header included).
std::vector<ByteView> dataBoxes(const Bytes& item) {
    std::vector<ByteView> out;
    // The walk starts past the item's own 8-byte header. A box size below 8 or beyond the item's
    // end stops it, and the boxes found so far are still returned.
    std::size_t p = 8;
    while (p + 8 <= item.size()) {
        std::size_t size = mp4text::be32(item.data() + p);
        if (size < 8 || size > item.size() - p)
            break;
        if (std::string_view(reinterpret_cast<const char*>(item.data() + p + 4), 4) == "data")
            out.emplace_back(item.data() + p, size);
        p += size;
    }
    return out;
}

// Whether `m`'s artwork is the picture the old list shows.
bool sameCover(const AudioMetadata& m, const MP4CarriedUserData& carried) {
    // Two absent pictures count as the same, while a picture on one side only counts as a change.
    if (!carried.cover || !m.artwork)
        return !carried.cover && !m.artwork;
    const auto& c = *carried.cover;
    const Bytes& raw = carried.items[c.item].raw;
    // The cheap format and size checks come first, and the size check also bounds how far the byte
    // comparison reads into the old item.
    const Bytes& image = m.artwork->data();
    return m.artwork->format() == c.format && image.size() == c.size &&
           std::equal(image.begin(), image.end(), raw.begin() + static_cast<std::ptrdiff_t>(c.offset));
}

// Throws rather than truncating: 65536 cast to 16 bits would otherwise be stored as 0.
std::uint16_t checked16(std::int64_t v, const char* what) {
    if (v < 0 || v > 65535)
        throw MP4Error::writeFailed(fmt::format("{} {} does not fit the 16-bit field", what, v));
    return static_cast<std::uint16_t>(v);
}

// What a write changes of the old list, and the new items for it.
struct ItemChanges {
    // These are references, so the object must not outlive the metadata, the carried data or the
    // builder it was made from.
    const AudioMetadata& m;
    const MP4CarriedUserData& carried;
    const MP4AtomBuilder& atoms;

    // Decides both whether an old item is copied and whether a new one is made, so the two passes
    // over the list agree. Carried items never count as changed, and lyrics change when either the
    // plain or the timed field does.
    bool changed(const MP4ItemKey& key) const {
        const AudioMetadata& before = carried.before;
        switch (key.kind) {
        case MP4ItemKey::Kind::carried:
            return false;
        case MP4ItemKey::Kind::field:
            if (key.field == MetadataField::artwork)
                return !sameCover(m, carried);
            return !sameField(key.field, m, before);
        case MP4ItemKey::Kind::customText:
            return !sameCustomText(key.name, m, before);
        case MP4ItemKey::Kind::keyed:
            return !sameField(key.field, m, before);
        case MP4ItemKey::Kind::lyrics:
            return !sameField(MetadataField::unsynchronizedLyrics, m, before) ||
                   !sameField(MetadataField::synchronizedLyrics, m, before);
        }
        return false;
    }

    // With several items under one key the first in file order wins, the same one whose place the
    // new item takes.
    const Bytes* oldItem(const MP4ItemKey& key) const {
        for (const auto& item : carried.items)
            if (item.key == key)
                return &item.raw;
        return nullptr;
    }

    // The item of a changed field; none when the field is now empty. `old` is its old item.
    std::optional<Bytes> fieldItem(const MP4ItemRow& row, const Bytes* old) const {
        switch (row.form) {
        case MP4ItemForm::text:
            return textItem(row.type, m.*row.text);
        case MP4ItemForm::year: {
            const auto& year = m.*row.number;
            return textItem(row.type, year ? std::optional(fmt::format("{}", *year)) : std::nullopt);
        }
        case MP4ItemForm::numberPair:
            return pairItem(row, old);
        case MP4ItemForm::cover:
            return coverItem(old);
        case MP4ItemForm::tempo: {
            if (!(m.*row.number))
                return std::nullopt;
            BinaryWriter v;
            v.writeUInt16(checked16(*(m.*row.number), "tempo"));
            return atoms.buildMetadataItem(row.type, 21, v.data());
        }
        case MP4ItemForm::lyrics:
            return lyricsItem(row.type);
        // No code item is ever produced; a changed genre is written through the text row, which
        // has the same field key.
        case MP4ItemForm::genreCode:
            return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<Bytes> textItem(std::string_view type, const std::optional<std::string>& value) const {
        if (!value)
            return std::nullopt;
        return atoms.buildMetadataItem(type, 1, bytesOf(*value));
    }

    // The number keeps the total its old item held.
    std::optional<Bytes> pairItem(const MP4ItemRow& row, const Bytes* old) const {
        const auto& number = m.*row.number;
        if (!number)
            return std::nullopt;
        std::uint16_t total = 0;
        // A data box has 8 bytes of header, 4 of type and 4 of locale, so its payload starts at
        // 16. The total is the third 16-bit value there, at 20, which needs 22 bytes. Setting
        // track 3 over an old 5 of 12 writes 0, 3, 12, 0; without a readable old box the total is
        // 0.
        if (auto data = old ? dataBoxes(*old) : std::vector<ByteView>{};
            !data.empty() && data[0].size() >= 22)
            total = mp4text::be16(data[0].data() + 20);
        BinaryWriter v;
        v.writeUInt16(0);
        v.writeUInt16(
            checked16(*number, row.field == MetadataField::trackNumber ? "track number" : "disc number"));
        v.writeUInt16(total);
        v.writeUInt16(0);
        return atoms.buildMetadataItem(row.type, 0, v.data());
    }

    // The new picture takes the first place; the other covers stay behind it.
    std::optional<Bytes> coverItem(const Bytes* old) const {
        if (!m.artwork)
            return std::nullopt;
        std::vector<Bytes> data = {
            atoms.buildDataAtom(m.artwork->format() == ArtworkFormat::png ? 14 : 13, m.artwork->data())};
        if (old) {
            auto boxes = dataBoxes(*old);
            // Starts at 1 because the old first cover is the one being replaced: three old covers
            // become the new one plus the last two.
            for (std::size_t i = 1; i < boxes.size(); ++i)
                data.emplace_back(boxes[i].begin(), boxes[i].end());
        }
        return atoms.buildContainerAtom("covr", data);
    }

    // Timed lyrics are written from the timed set unless only the plain text was changed.
    std::optional<Bytes> lyricsItem(std::string_view type) const {
        const AudioMetadata& before = carried.before;
        // False when there is no timed set, or when the timed set is unchanged and the plain text
        // differs; the plain text is then written as it stands. If both changed, the timed set
        // wins.
        const bool fromTimed =
            !m.synchronizedLyrics.empty() && !(sameField(MetadataField::synchronizedLyrics, m, before) &&
                                               !sameField(MetadataField::unsynchronizedLyrics, m, before));
        std::optional<std::string> value = m.unsynchronizedLyrics;
        if (fromTimed)
            value = MP4MetadataBuilder::serializeSynchronizedLyrics(
                m.synchronizedLyrics, LRCParser::headerLines(before.unsynchronizedLyrics.value_or("")));
        return textItem(type, value);
    }

    // A free-form item named "mean:name"; none for a name that does not split so.
    std::optional<Bytes> customItem(std::string_view name, const std::string& value, const Bytes* old) const {
        // Leading colons are skipped and the next colon splits the name, so "a:b:c" gives mean "a"
        // and name "b:c". A name such as "a:" with nothing after the colon gives no item.
        std::size_t start = name.find_first_not_of(':');
        if (start == std::string_view::npos)
            return std::nullopt;
        std::size_t colon = name.find(':', start);
        if (colon == std::string_view::npos || colon + 1 >= name.size())
            return std::nullopt;
        BinaryWriter meanPayload, namePayload;
        meanPayload.writeUInt32(0);
        meanPayload.writeUTF8String(name.substr(start, colon - start));
        namePayload.writeUInt32(0);
        namePayload.writeUTF8String(name.substr(colon + 1));
        // A value stored with the implicit type 0 keeps it; readers of such items expect it.
        std::uint32_t type = 1;
        // The type sits at offset 8 of the data box, after size and name; a box too short to hold
        // type and locale leaves the type at 1.
        if (old)
            if (auto data = dataBoxes(*old);
                !data.empty() && data[0].size() >= 16 && mp4text::be32(data[0].data() + 8) == 0)
                type = 0;
        return atoms.buildContainerAtom("----", {atoms.buildAtom("mean", meanPayload.data()),
                                                 atoms.buildAtom("name", namePayload.data()),
                                                 atoms.buildDataAtom(type, bytesOf(value))});
    }
};

} // namespace

std::string MP4MetadataBuilder::serializeSynchronizedLyrics(const std::vector<SynchronizedLyrics>& lyrics,
                                                            const std::vector<std::string>& lrcHeaderLines) {
    // LRC is used only for exactly one set with no karaoke or speaker lines. Two sets, or none, go
    // to TTML.
    bool plain = lyrics.size() == 1 &&
                 std::none_of(lyrics[0].lines.begin(), lyrics[0].lines.end(),
                              [](const LyricLine& l) { return l.isKaraoke() || l.hasSpeaker(); });
    if (plain)
        return LRCParser::exportText(lyrics[0], lrcHeaderLines);
    return TTMLExporter::exportDocument(TTMLDocument::from(lyrics, std::nullopt));
}

Bytes MP4MetadataBuilder::buildIlst(const AudioMetadata& m, const MP4CarriedUserData& carried) const {
    // Kept in a named local because the views passed on point into its buffers.
    const Items items = ilstItems(m, carried);
    return atomBuilder.buildContainerAtom("ilst", items.views);
}

// Counts the items alone; the caller adds the 8 bytes of the list's own header.
std::uint64_t MP4MetadataBuilder::Items::size() const {
    std::uint64_t total = 0;
    for (const auto& v : views)
        total += v.size();
    return total;
}

MP4MetadataBuilder::Items MP4MetadataBuilder::ilstItems(const AudioMetadata& m,
                                                        const MP4CarriedUserData& carried) const {
    using Kind = MP4ItemKey::Kind;
    const ItemChanges changes{m, carried, atomBuilder};
    // New items for the fields that changed, in the table's order (a genre is written as text).
    Items out;
    auto& fresh = out.fresh;
    for (const MP4ItemRow& row : mp4ItemRows()) {
        // Lyrics have a key kind of their own because one item feeds two fields.
        const MP4ItemKey key = row.form == MP4ItemForm::lyrics ? MP4ItemKey{Kind::lyrics, {}, {}}
                                                               : MP4ItemKey{Kind::field, row.field, {}};
        if (row.form == MP4ItemForm::genreCode || !changes.changed(key))
            continue;
        // An emptied field yields no item here, yet its key still counts as changed, so the old
        // item is dropped further down.
        if (auto item = changes.fieldItem(row, changes.oldItem(key)))
            fresh.emplace_back(key, std::move(*item));
    }
    std::vector<std::pair<std::string, const std::pair<const std::string, std::string>*>> custom;
    for (const auto& entry : m.customTextFields)
        custom.emplace_back(KestruneSupport::toNFC(entry.first), &entry);
    // Sorting by the NFC form makes the output order independent of the map's iteration order. The
    // original name is still what gets written.
    std::sort(custom.begin(), custom.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [normalized, entry] : custom) {
        MP4ItemKey key{Kind::customText, {}, entry->first};
        if (!changes.changed(key))
            continue;
        if (auto item = changes.customItem(entry->first, entry->second, changes.oldItem(key)))
            fresh.emplace_back(std::move(key), std::move(*item));
    }

    // Views of the items, kept or new, so that each is copied once, into the list (a cover is
    // most of a tag).
    auto& items = out.views;
    auto& rebuiltKeyed = out.rebuiltKeyed;
    // At most one rebuilt item per old item, so the vector never reallocates while views into it
    // are being collected. Likewise, nothing may be added to the new items from here on.
    rebuiltKeyed.reserve(carried.items.size());
    std::vector<bool> placed(fresh.size(), false);
    std::vector<MP4ItemKey> replaced;
    for (const auto& item : carried.items) {
        if (!changes.changed(item.key)) {
            items.push_back(item.raw);
            continue;
        }
        // Keyed items are rebuilt one by one in their own places, so several keys feeding the same
        // field all get the new value. An emptied field drops them.
        if (item.key.kind == Kind::keyed) {
            if (auto rebuilt = buildKeyedItem(item.raw, item.key.field, m))
                items.push_back(rebuiltKeyed.emplace_back(std::move(*rebuilt)));
            continue;
        }
        // A changed field's new item takes the place of its first old item; further old items of
        // the field go, so that the new value is the one read back.
        if (std::find(replaced.begin(), replaced.end(), item.key) != replaced.end())
            continue;
        // Recorded even if no new item exists, so all old items of an emptied field go. With old
        // items A1, B, A2 and a changed A, the result is new A, B.
        replaced.push_back(item.key);
        for (std::size_t i = 0; i < fresh.size(); ++i)
            if (!placed[i] && fresh[i].first == item.key) {
                items.push_back(fresh[i].second);
                placed[i] = true;
            }
    }
    // What is left had no old item to replace: table fields come first, then custom ones in sorted
    // order.
    for (std::size_t i = 0; i < fresh.size(); ++i)
        if (!placed[i])
            items.push_back(fresh[i].second);
    return out;
}

std::optional<Bytes> MP4MetadataBuilder::buildKeyedItem(const Bytes& oldItem, MetadataField field,
                                                        const AudioMetadata& metadata) const {
    auto value = MP4MetadataParser::keyedText(metadata, field);
    // The old item must have a full header, because bytes 4 to 7 of it are copied below as the
    // key.
    if (!value || oldItem.size() < 8)
        return std::nullopt;
    std::uint32_t type = 1, locale = 0;
    if (auto data = dataBoxes(oldItem); !data.empty() && data[0].size() >= 16) {
        type = mp4text::be32(data[0].data() + 8);
        locale = mp4text::be32(data[0].data() + 12);
    }
    BinaryWriter data;
    data.writeUInt32(type);
    data.writeUInt32(locale);
    data.writeData(bytesOf(*value));
    Bytes dataBox = atomBuilder.buildAtom("data", data.data());
    // The item's type is the key's place in the table, a number rather than four characters.
    Bytes item(8);
    // The size covers the item header and the data box. A 3-byte value makes a 19-byte data box (8
    // header, 8 type and locale, 3 text) and a 27-byte item.
    mp4text::putBE32(item.data(), static_cast<std::uint32_t>(8 + dataBox.size()));
    std::copy(oldItem.begin() + 4, oldItem.begin() + 8, item.begin() + 4);
    item.insert(item.end(), dataBox.begin(), dataBox.end());
    return item;
}

Bytes MP4MetadataBuilder::buildUdta(const AudioMetadata& metadata, const std::optional<ChapterList>& chapters,
                                    const MP4CarriedUserData& carried) const {
    BinaryWriter w;
    appendUdta(w, metadata, chapters, carried);
    return w.take();
}

void MP4MetadataBuilder::appendUdta(BinaryWriter& w, const AudioMetadata& metadata,
                                    const std::optional<ChapterList>& chapters,
                                    const MP4CarriedUserData& carried) const {
    // Readers that follow the standard look for the metadata handler before the item list.
    BinaryWriter hdlr;
    hdlr.writeUInt32(0);
    hdlr.writeUInt32(0);
    hdlr.writeLatin1String("mdir");
    hdlr.writeLatin1String("appl");
    hdlr.writeUInt32(0);
    hdlr.writeUInt32(0);
    hdlr.writeUInt8(0);
    // Built only when no old handler was carried. A carried one is already a whole box and goes
    // out unchanged, so a key table that follows it keeps its matching handler.
    const Bytes handler = carried.handler.empty() ? atomBuilder.buildAtom("hdlr", hdlr.data()) : Bytes();
    const Items items = ilstItems(metadata, carried);
    std::optional<Bytes> chpl;
    // An absent or empty chapter list writes no "chpl" box at all.
    if (chapters && !chapters->isEmpty())
        chpl = MP4ChapterBuilder().buildChplAtom(*chapters);

    // The sizes first, then every box straight into `w`.
    const auto sum = [](const std::vector<Bytes>& boxes) {
        std::uint64_t total = 0;
        for (const auto& b : boxes)
            total += b.size();
        return total;
    };
    const ByteView handlerBox = carried.handler.empty() ? ByteView(handler) : ByteView(carried.handler);
    const std::uint64_t ilstSize = 8 + items.size();
    // The 12 is an 8-byte header plus the version and flags word of "meta". With nothing carried,
    // no items and no chapters, the handler is 33 bytes and the list 8, so "meta" is 53 and "udta"
    // 61.
    const std::uint64_t metaSize =
        12 + handlerBox.size() + sum(carried.metaLeading) + ilstSize + sum(carried.metaChildren);
    const std::uint64_t udtaSize = 8 + metaSize + (chpl ? chpl->size() : 0) + sum(carried.udtaChildren);
    // The writer may already hold data, so its current count is added to the size about to be
    // appended.
    w.reserve(static_cast<std::size_t>(w.count()) + static_cast<std::size_t>(udtaSize));
    atomBuilder.writeHeader(w, "udta", udtaSize);
    atomBuilder.writeHeader(w, "meta", metaSize);
    w.writeData(handlerBox);
    // A key table has to stay ahead of the item list, whose keyed items refer to its entries by
    // position.
    for (const auto& raw : carried.metaLeading)
        w.writeData(raw);
    atomBuilder.writeHeader(w, "ilst", ilstSize);
    for (const auto& item : items.views)
        w.writeData(item);
    for (const auto& raw : carried.metaChildren)
        w.writeData(raw);
    if (chpl)
        w.writeData(*chpl);
    for (const auto& raw : carried.udtaChildren)
        w.writeData(raw);
}

} // namespace DurudEzovoz
