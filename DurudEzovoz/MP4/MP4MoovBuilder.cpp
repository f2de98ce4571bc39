#include "DurudEzovoz/MP4/MP4MoovBuilder.h"

#include <algorithm>
#include <set>

#include "DurudEzovoz/MP4/MP4ChapterParser.h"
#include "DurudEzovoz/MP4/MP4MetadataParser.h"
#include "DurudEzovoz/MP4/MP4Text.h"
#include "DurudEzovoz/Streaming/BinaryWriter.h"

namespace DurudEzovoz {

using namespace mp4text;

namespace {

// A box whose size field says "to the end of the parent" gets its resolved size, since more boxes
// may follow it in the rebuilt parent.
Bytes readBox(const MP4Atom& atom, const FileReader& reader) {
    Bytes raw = reader.read(atom.offset, static_cast<std::int64_t>(atom.size));
    if (raw.size() >= 8 && be32(raw.data()) == 0) {
        if (raw.size() > 0xFFFFFFFFull)
            throw MP4Error::writeFailed("box \"" + atom.type + "\" exceeds 4 GiB");
        putBE32(raw.data(), static_cast<std::uint32_t>(raw.size()));
    }
    return raw;
}

struct MovieHeader {
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;
};

MovieHeader readMovieHeader(const MP4Atom& moov, const FileReader& reader) {
    const MP4Atom* mvhd = moov.child("mvhd");
    if (!mvhd)
        throw MP4Error::atomNotFound("mvhd");
    Bytes p = reader.read(mvhd->dataOffset,
                          static_cast<std::int64_t>(std::min<std::uint64_t>(mvhd->dataSize(), 32)));
    bool v1 = !p.empty() && p[0] == 1;
    if (p.size() < 16)
        throw MP4Error::invalidFile("mvhd too short.");
    if (v1 && p.size() < 24)
        throw MP4Error::invalidFile("mvhd v1 too short.");
    MovieHeader h;
    h.timescale = be32(&p[v1 ? 20 : 12]);
    if (p.size() < 20)
        throw MP4Error::invalidFile("mvhd too short.");
    if (v1 && p.size() < 32)
        throw MP4Error::invalidFile("mvhd v1 too short.");
    h.duration = v1 ? be64(&p[24]) : be32(&p[16]);
    return h;
}

// The movie header's next-track-ID must stay above every track the rebuild adds.
void raiseNextTrackID(Bytes& mvhdBox, std::uint32_t atLeast) {
    if (mvhdBox.size() < 9)
        return;
    std::size_t header = be32(mvhdBox.data()) == 1 ? 16 : 8;
    if (mvhdBox.size() <= header)
        return;
    std::size_t pos = header + (mvhdBox[header] == 1 ? 108 : 96);
    if (pos + 4 > mvhdBox.size())
        return;
    if (be32(&mvhdBox[pos]) < atLeast)
        putBE32(&mvhdBox[pos], atLeast);
}

// A keyed ("mdta") meta box other than the metadata box, with the items of the fields that
// change given their new values; everything else of it stays.
Bytes rebuildKeyedMeta(const MP4Atom& meta, const std::vector<std::string>& keys, const FileReader& reader,
                       const AudioMetadata& metadata, const AudioMetadata& before) {
    MP4MetadataBuilder metadataBuilder;
    MP4AtomBuilder atomBuilder;
    std::vector<Bytes> children;
    for (const auto& child : meta.children) {
        if (child.type != "ilst") {
            children.push_back(readBox(child, reader));
            continue;
        }
        std::vector<Bytes> items;
        for (const auto& item : child.children) {
            auto key = MP4MetadataParser::itemKey(item, reader, keys);
            if (key.kind != MP4ItemKey::Kind::keyed || sameField(key.field, metadata, before))
                items.push_back(readBox(item, reader));
            else if (auto rebuilt =
                         metadataBuilder.buildKeyedItem(readBox(item, reader), key.field, metadata))
                items.push_back(std::move(*rebuilt));
        }
        children.push_back(atomBuilder.buildContainerAtom("ilst", items));
    }
    return atomBuilder.buildMetaAtom(children);
}

// The picture the reader takes from a cover item (the image in its first data box), found in the
// item's bytes as read.
std::optional<MP4CarriedUserData::Cover> coverIn(const MP4Atom& item, std::size_t index, const Bytes& raw) {
    const MP4Atom* data = item.child("data");
    if (!data || data->dataSize() <= 8)
        return std::nullopt;
    const std::size_t at = static_cast<std::size_t>(data->dataOffset - item.offset);
    const std::size_t size = static_cast<std::size_t>(data->dataSize() - 8);
    if (at + 8 + size > raw.size())
        return std::nullopt;
    const ByteView image(raw.data() + at + 8, size);
    const auto format = MP4MetadataParser::coverFormat(be32(raw.data() + at), image);
    if (!format)
        return std::nullopt;
    return MP4CarriedUserData::Cover{index, at + 8, size, *format};
}

MP4CarriedUserData collectCarried(const MP4Atom& moov, const FileReader& reader,
                                  const AudioMetadata& metadata) {
    MP4CarriedUserData carried;
    carried.before = MP4MetadataParser().parseMetadata(moov, reader, false);
    const MP4Atom* metadataBox = MP4MetadataParser::metadataBox(moov, reader);
    for (const auto* udta : moov.childrenOfType("udta")) {
        for (const auto& child : udta->children) {
            if (child.type == "chpl")
                continue;
            const auto keys = child.type == "meta" ? MP4MetadataParser::keyTable(child, reader)
                                                   : std::vector<std::string>{};
            // Other meta boxes stay beside the new one, a keyed one with the changed fields' values.
            if (&child != metadataBox) {
                carried.udtaChildren.push_back(
                    keys.empty() ? readBox(child, reader)
                                 : rebuildKeyedMeta(child, keys, reader, metadata, carried.before));
                continue;
            }
            const MP4Atom* ilst = child.child("ilst");
            bool pastList = false;
            for (const auto& mc : child.children) {
                if (mc.type == "hdlr") {
                    if (!keys.empty())
                        carried.handler = readBox(mc, reader);
                    continue;
                }
                if (&mc != ilst) {
                    (ilst && !pastList ? carried.metaLeading : carried.metaChildren)
                        .push_back(readBox(mc, reader));
                    continue;
                }
                pastList = true;
                for (const auto& item : mc.children) {
                    carried.items.push_back(
                        {MP4MetadataParser::itemKey(item, reader, keys), readBox(item, reader)});
                    if (item.type == "covr")
                        carried.cover = coverIn(item, carried.items.size() - 1, carried.items.back().raw);
                }
            }
        }
    }
    return carried;
}

std::uint64_t boxSizeAt(const Bytes& buf, std::size_t pos, std::size_t end, std::size_t& header) {
    if (pos + 8 > end)
        return 0;
    std::uint64_t size = be32(&buf[pos]);
    header = 8;
    if (size == 1) {
        if (pos + 16 > end)
            return 0;
        size = be64(&buf[pos + 8]);
        header = 16;
    } else if (size == 0) {
        size = end - pos;
    }
    if (size < header || size > end - pos)
        return 0;
    return size;
}

void walkTables(const Bytes& buf, std::size_t start, std::size_t end, int level,
                const std::function<void(std::size_t, std::size_t, bool)>& onTable) {
    // Level 0: moov children; the path to the tables is trak / mdia / minf / stbl.
    static const char* const path[] = {"trak", "mdia", "minf", "stbl"};
    std::size_t pos = start;
    while (pos + 8 <= end) {
        std::size_t header = 8;
        std::uint64_t size = boxSizeAt(buf, pos, end, header);
        if (size == 0)
            return;
        std::string_view type(reinterpret_cast<const char*>(&buf[pos + 4]), 4);
        if (level < 4 && type == path[level])
            walkTables(buf, pos + header, pos + size, level + 1, onTable);
        else if (level == 4 && (type == "stco" || type == "co64"))
            onTable(pos + header, pos + size, type == "co64");
        pos += size;
    }
}

// The highest track ID of the movie; the chapter tracks take the two after it.
std::uint32_t highestTrackID(const MP4Atom& moov, const FileReader& reader) {
    std::uint32_t maxID = 0;
    for (const auto* trak : moov.childrenOfType("trak"))
        if (auto id = MP4ChapterParser::readTrackIDFromTkhd(*trak, reader))
            maxID = std::max(maxID, *id);
    if (maxID > 0xFFFFFFFFu - 3)
        throw MP4Error::writeFailed("no track IDs left for the chapter tracks");
    return maxID;
}

// The first sound track: the one that refers to the chapter tracks.
const MP4Atom* soundTrack(const MP4Atom& moov, const FileReader& reader) {
    for (const auto* trak : moov.childrenOfType("trak")) {
        auto h = MP4ChapterParser::readHandlerType(*trak, reader);
        if (h && *h == "soun")
            return trak;
    }
    return nullptr;
}

// Chapter tracks are those a sound track refers to; subtitle, caption and every other track stays.
class OldChapterTracks {
public:
    OldChapterTracks(const MP4Atom& moov, const FileReader& reader)
        : reader_(reader), ids_(MP4ChapterParser::findChapTrackIDs(moov, reader)) {}

    bool holds(const MP4Atom& trak) const {
        auto id = MP4ChapterParser::readTrackIDFromTkhd(trak, reader_);
        return id && ids_.count(*id);
    }

private:
    const FileReader& reader_;
    std::set<std::uint32_t> ids_;
};

// The forms of chapters the rebuilt movie holds: chapter tracks, a Nero list, both or none.
struct ChapterForms {
    bool track = false;
    bool list = false;
};

// Chapters go in the forms the file already has: a file with only a chapter track gets no Nero list,
// and one with only a Nero list gets no track unless its chapters carry pictures or links, which only
// the track holds. A file without chapters gets both.
ChapterForms chapterForms(const MP4Atom& moov, const ChapterList& chapters, const OldChapterTracks& old) {
    bool hadTrack = false;
    for (const auto* trak : moov.childrenOfType("trak"))
        hadTrack = hadTrack || old.holds(*trak);
    bool hadList = false;
    for (const auto* udta : moov.childrenOfType("udta"))
        hadList = hadList || udta->child("chpl");
    bool onlyTrackHolds = false;
    for (std::size_t i = 0; i < chapters.count(); ++i)
        onlyTrackHolds = onlyTrackHolds || chapters[i].artwork() || chapters[i].url();
    return {!chapters.isEmpty() && (hadTrack || !hadList || onlyTrackHolds),
            !chapters.isEmpty() && (hadList || !hadTrack)};
}

// The new chapter tracks: a text track, and a picture track when a chapter has a picture.
struct ChapterTracks {
    std::uint32_t textID = 0;
    std::uint32_t videoID = 0;
    std::optional<MP4VideoTrackBuilder::VideoTrackResult> video;
    // What the sound track refers to; none when the movie gets no chapter tracks.
    std::vector<std::uint32_t> ids;
};

// The sound track with its chapter reference replaced by one to `chapterIDs` (none when empty);
// its other references stay.
Bytes rebuildSoundTrack(const MP4Atom& audio, const FileReader& reader,
                        const std::vector<std::uint32_t>& chapterIDs, const MP4AtomBuilder& atoms,
                        const MP4TextTrackBuilder& text) {
    std::vector<Bytes> trakChildren;
    std::vector<Bytes> trefChildren;
    for (const auto& c : audio.children) {
        if (c.type != "tref") {
            trakChildren.push_back(readBox(c, reader));
            continue;
        }
        for (const auto& ref : c.children)
            if (ref.type != "chap")
                trefChildren.push_back(readBox(ref, reader));
    }
    if (!chapterIDs.empty()) {
        Bytes chapTref = text.buildTrefChap(chapterIDs);
        trefChildren.emplace_back(chapTref.begin() + 8, chapTref.end()); // the "chap" box inside
    }
    if (!trefChildren.empty())
        trakChildren.push_back(atoms.buildContainerAtom("tref", trefChildren));
    return atoms.buildContainerAtom("trak", trakChildren);
}

// The movie's children that stay, in their order: every box but the user data and the old chapter
// tracks, with the sound track's chapter reference replaced.
std::vector<Bytes> keptChildren(const MP4Atom& moov, const FileReader& reader, const MP4Atom* audio,
                                const OldChapterTracks& old, const std::vector<std::uint32_t>& chapterIDs,
                                const MP4AtomBuilder& atoms, const MP4TextTrackBuilder& text) {
    std::vector<Bytes> children;
    for (const auto& child : moov.children) {
        if (child.type == "udta")
            continue;
        if (child.type == "trak" && &child != audio && old.holds(child))
            continue;
        if (&child == audio) {
            children.push_back(rebuildSoundTrack(*audio, reader, chapterIDs, atoms, text));
            continue;
        }
        Bytes raw = readBox(child, reader);
        if (child.type == "mvhd" && !chapterIDs.empty())
            raiseNextTrackID(raw, chapterIDs.back() + 1);
        children.push_back(std::move(raw));
    }
    return children;
}

// The size of a movie box holding `children` (and no more).
std::int64_t placedSize(const std::vector<Bytes>& children) {
    std::int64_t sum = 8;
    for (const auto& c : children)
        sum += static_cast<std::int64_t>(c.size());
    return sum;
}

// Appends the chapter tracks to the movie's children, with their samples and where in the movie box
// their chunk offsets stand, to be filled in once the samples have their place in the file.
void appendChapterTracks(std::vector<Bytes>& children, MP4MoovBuilder::MoovBuildResult& result,
                         const ChapterList& chapters, ChapterTracks& tracks, const MovieHeader& header,
                         const MP4TextTrackBuilder& textBuilder) {
    auto text = textBuilder.buildChapterTrack(chapters, tracks.textID, header.timescale, header.duration);
    const std::int64_t base = placedSize(children);
    for (auto p : text.stcoEntryOffsets)
        result.textTrackStcoOffsets.push_back(base + p);
    result.chapterSampleData = std::move(text.sampleData);
    result.textSampleSizes = std::move(text.sampleSizes);
    children.push_back(std::move(text.trak));
    if (!tracks.video)
        return;
    const std::int64_t vbase = placedSize(children);
    for (auto p : tracks.video->stcoEntryOffsets)
        result.videoTrackStcoOffsets.push_back(vbase + p);
    result.artworkSampleData = std::move(tracks.video->sampleData);
    result.artworkSampleSizes = std::move(tracks.video->sampleSizes);
    children.push_back(std::move(tracks.video->trak));
}

// The movie box: the children, then the new user data. The user data goes straight into the box, so
// that its items (a cover most of all) are copied once. The room reserved for the box also holds the
// padding that a write in place puts after it, and untouched room costs nothing.
Bytes assembleMoov(const std::vector<Bytes>& children, std::uint64_t oldSize,
                   const MP4MetadataBuilder& builder, const AudioMetadata& metadata,
                   const std::optional<ChapterList>& list, const MP4CarriedUserData& carried) {
    BinaryWriter w;
    w.reserve(
        static_cast<std::size_t>(placedSize(children) + static_cast<std::int64_t>(oldSize) + 64 * 1024));
    w.writeUInt32(0);
    w.writeData(ByteView(reinterpret_cast<const std::uint8_t*>("moov"), 4));
    for (const auto& c : children)
        w.writeData(c);
    builder.appendUdta(w, metadata, list, carried);
    if (w.count() > 0xFFFFFFFFll)
        throw MP4Error::writeFailed("box \"moov\" exceeds 4 GiB");
    Bytes moov = w.take();
    putBE32(moov.data(), static_cast<std::uint32_t>(moov.size()));
    return moov;
}

} // namespace

std::uint32_t MP4MoovBuilder::readUInt32(const Bytes& data, std::size_t at) {
    return be32(&data[at]);
}
void MP4MoovBuilder::writeUInt32(std::uint32_t value, Bytes& data, std::size_t at) {
    putBE32(&data[at], value);
}

void MP4MoovBuilder::forEachChunkOffset(const Bytes& moov,
                                        const std::function<void(std::uint64_t, std::size_t, int)>& visit) {
    std::size_t header = 8;
    std::uint64_t size = boxSizeAt(moov, 0, moov.size(), header);
    if (size == 0)
        return;
    walkTables(moov, header, size, 0, [&](std::size_t payload, std::size_t boxEnd, bool wide) {
        if (payload + 8 > boxEnd)
            return;
        std::uint32_t count = be32(&moov[payload + 4]);
        int width = wide ? 8 : 4;
        std::size_t pos = payload + 8;
        for (std::uint32_t i = 0; i < count && pos + width <= boxEnd; ++i, pos += width)
            visit(wide ? be64(&moov[pos]) : be32(&moov[pos]), pos, width);
    });
}

Bytes MP4MoovBuilder::adjustChunkOffsets(Bytes moov, std::int64_t delta) const {
    if (delta == 0)
        return moov;
    std::vector<std::pair<std::size_t, int>> entries;
    forEachChunkOffset(moov,
                       [&](std::uint64_t, std::size_t pos, int width) { entries.emplace_back(pos, width); });
    for (auto [pos, width] : entries) {
        if (width == 4) {
            std::int64_t v = static_cast<std::int64_t>(be32(&moov[pos])) + delta;
            if (v > 0xFFFFFFFFll)
                throw MP4Error::writeFailed("a chunk offset would exceed the 32-bit table");
            putBE32(&moov[pos], static_cast<std::uint32_t>(std::max<std::int64_t>(v, 0)));
        } else {
            auto old = static_cast<std::int64_t>(be64(&moov[pos]));
            std::int64_t v = 0;
            if (__builtin_add_overflow(old, delta, &v))
                throw MP4Error::writeFailed("a chunk offset would exceed the 64-bit table");
            putBE64(&moov[pos], static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)));
        }
    }
    return moov;
}

void MP4MoovBuilder::patchStcoEntries(Bytes& moov, const std::vector<std::uint32_t>& offsets,
                                      const std::vector<std::int64_t>& positions) const {
    for (std::size_t i = 0; i < offsets.size() && i < positions.size(); ++i) {
        if (positions[i] < 0 || static_cast<std::uint64_t>(positions[i]) + 4 > moov.size())
            continue;
        putBE32(&moov[static_cast<std::size_t>(positions[i])], offsets[i]);
    }
}

MP4MoovBuilder::MoovBuildResult MP4MoovBuilder::rebuildMoov(const MP4Atom& moov, const FileReader& reader,
                                                            const AudioMetadata& metadata,
                                                            const ChapterList& chapters,
                                                            bool carryUserData) const {
    const MovieHeader header = readMovieHeader(moov, reader);
    const std::uint32_t maxID = highestTrackID(moov, reader);
    const MP4Atom* audio = soundTrack(moov, reader);
    const OldChapterTracks old(moov, reader);
    const ChapterForms forms = chapterForms(moov, chapters, old);

    ChapterTracks tracks;
    tracks.textID = maxID + 1;
    tracks.videoID = maxID + 2;
    if (forms.track) {
        tracks.video =
            videoTrackBuilder.buildVideoTrack(chapters, tracks.videoID, header.timescale, header.duration);
        tracks.ids.push_back(tracks.textID);
        if (tracks.video)
            tracks.ids.push_back(tracks.videoID);
    }

    std::vector<Bytes> children =
        keptChildren(moov, reader, audio, old, tracks.ids, atomBuilder, textTrackBuilder);
    MoovBuildResult result;
    if (forms.track)
        appendChapterTracks(children, result, chapters, tracks, header, textTrackBuilder);
    const MP4CarriedUserData carried =
        carryUserData ? collectCarried(moov, reader, metadata) : MP4CarriedUserData{};
    result.moov = assembleMoov(children, moov.size, metadataBuilder, metadata,
                               forms.list ? std::optional<ChapterList>(chapters) : std::nullopt, carried);
    return result;
}

} // namespace DurudEzovoz
