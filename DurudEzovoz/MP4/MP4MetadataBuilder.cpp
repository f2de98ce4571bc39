#include "DurudEzovoz/MP4/MP4MetadataBuilder.h"

#include <algorithm>

#include <fmt/format.h>

#include "DurudEzovoz/Lyrics/LRCParser.h"
#include "DurudEzovoz/Lyrics/TTMLDocument.h"
#include "DurudEzovoz/Lyrics/TTMLExporter.h"
#include "DurudEzovoz/MP4/MP4Atom.h"
#include "DurudEzovoz/MP4/MP4ChapterBuilder.h"
#include "DurudEzovoz/Streaming/BinaryWriter.h"
#include "KestruneCore/Support/Unicode.h"

namespace DurudEzovoz {

namespace {

ByteView bytesOf(const std::string& s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::uint16_t checked16(std::int64_t v, const char* what) {
    if (v < 0 || v > 65535)
        throw MP4Error::writeFailed(fmt::format("{} {} does not fit the 16-bit field", what, v));
    return static_cast<std::uint16_t>(v);
}

} // namespace

std::string MP4MetadataBuilder::serializeSynchronizedLyrics(const std::vector<SynchronizedLyrics>& lyrics) {
    bool plain = lyrics.size() == 1 &&
                 std::none_of(lyrics[0].lines.begin(), lyrics[0].lines.end(),
                              [](const LyricLine& l) { return l.isKaraoke() || l.hasSpeaker(); });
    if (plain)
        return LRCParser::exportText(lyrics[0]);
    return TTMLExporter::exportDocument(TTMLDocument::from(lyrics, std::nullopt));
}

Bytes MP4MetadataBuilder::buildIlst(const AudioMetadata& m, const MP4CarriedUserData& carried) const {
    std::vector<Bytes> items;
    auto text = [&](const char* type, const std::optional<std::string>& value) {
        if (value)
            items.push_back(atomBuilder.buildMetadataItem(type, 1, bytesOf(*value)));
    };
    auto pair = [&](const char* type, const std::optional<std::int64_t>& number, std::uint16_t total,
                    const char* what) {
        if (!number)
            return;
        BinaryWriter v;
        v.writeUInt16(0);
        v.writeUInt16(checked16(*number, what));
        v.writeUInt16(total);
        v.writeUInt16(0);
        items.push_back(atomBuilder.buildMetadataItem(type, 0, v.data()));
    };
    text("©nam", m.title);
    text("©ART", m.artist);
    text("©alb", m.album);
    text("©gen", m.genre);
    if (m.year)
        text("©day", fmt::format("{}", *m.year));
    text("©wrt", m.composer);
    text("©cmt", m.comment);
    text("©too", m.encoder);
    if (!m.synchronizedLyrics.empty())
        text("©lyr", serializeSynchronizedLyrics(m.synchronizedLyrics));
    else
        text("©lyr", m.unsynchronizedLyrics);
    text("aART", m.albumArtist);
    text("cprt", m.copyright);
    pair("trkn", m.trackNumber, carried.trackTotal, "track number");
    pair("disk", m.discNumber, carried.discTotal, "disc number");
    if (m.artwork)
        items.push_back(atomBuilder.buildMetadataItem(
            "covr", m.artwork->format() == ArtworkFormat::png ? 14 : 13, m.artwork->data()));
    if (m.bpm) {
        BinaryWriter v;
        v.writeUInt16(checked16(*m.bpm, "tempo"));
        items.push_back(atomBuilder.buildMetadataItem("tmpo", 21, v.data()));
    }

    std::vector<std::pair<std::string, const std::pair<const std::string, std::string>*>> custom;
    for (const auto& entry : m.customTextFields)
        custom.emplace_back(KestruneCore::toNFC(entry.first), &entry);
    std::sort(custom.begin(), custom.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [normalized, entry] : custom) {
        std::string_view key = entry->first;
        std::size_t start = key.find_first_not_of(':');
        if (start == std::string_view::npos)
            continue;
        std::size_t colon = key.find(':', start);
        if (colon == std::string_view::npos || colon + 1 >= key.size())
            continue;
        std::string mean(key.substr(start, colon - start));
        std::string name(key.substr(colon + 1));
        BinaryWriter meanPayload, namePayload;
        meanPayload.writeUInt32(0);
        meanPayload.writeUTF8String(mean);
        namePayload.writeUInt32(0);
        namePayload.writeUTF8String(name);
        items.push_back(
            atomBuilder.buildContainerAtom("----", {atomBuilder.buildAtom("mean", meanPayload.data()),
                                                    atomBuilder.buildAtom("name", namePayload.data()),
                                                    atomBuilder.buildDataAtom(1, bytesOf(entry->second))}));
    }
    for (const auto& raw : carried.ilstItems)
        items.push_back(raw);
    return atomBuilder.buildContainerAtom("ilst", items);
}

Bytes MP4MetadataBuilder::buildUdta(const AudioMetadata& metadata, const std::optional<ChapterList>& chapters,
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
    std::vector<Bytes> metaChildren = {atomBuilder.buildAtom("hdlr", hdlr.data()),
                                       buildIlst(metadata, carried)};
    for (const auto& raw : carried.metaChildren)
        metaChildren.push_back(raw);
    std::vector<Bytes> children = {atomBuilder.buildMetaAtom(metaChildren)};
    if (chapters && !chapters->isEmpty())
        if (auto chpl = MP4ChapterBuilder().buildChplAtom(*chapters))
            children.push_back(std::move(*chpl));
    for (const auto& raw : carried.udtaChildren)
        children.push_back(raw);
    return atomBuilder.buildContainerAtom("udta", children);
}

} // namespace DurudEzovoz
