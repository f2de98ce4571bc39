/*
 * Builds the chapter text track, along with the box builders in mp4track that the picture track
 * shares. Titles and links become samples, chapter starts become millisecond durations, and the
 * boxes are then nested from the sample table outwards. Chunk offsets are written as zeros, and
 * the result reports where those slots lie in the track so that they can be filled in once the
 * sample data has its place.
 */
#include "DurudEzovoz/MP4/MP4TextTrackBuilder.h"

#include <cmath>
#include <limits>

#include "DurudEzovoz/Lyrics/LyricsText.h"
#include "DurudEzovoz/Streaming/BinaryWriter.h"
#include "KestruneSupport/Unicode.h"

namespace DurudEzovoz {

namespace mp4track {

// Saturating conversion; casting an out-of-range double would be undefined. The negated test also
// sends NaN to 0. Fractions are dropped, so callers that need rounding do it first.
std::uint32_t clampU32(double v) {
    if (!(v > 0))
        return 0;
    if (v >= 4294967295.0)
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

namespace {
// The identity matrix: 1.0 is 0x00010000 in the 16.16 columns and 0x40000000 in the 2.30 last
// column.
void writeMatrix(BinaryWriter& w) {
    for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
        w.writeUInt32(v);
}
// Saturates instead of wrapping: a plain cast would turn 0x100000005 into 5.
std::uint32_t clamp32(std::uint64_t v) {
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}
} // namespace

Bytes buildTkhd(const MP4AtomBuilder& b, std::uint32_t flags, std::uint32_t trackID,
                std::uint64_t movieDuration, std::uint32_t width, std::uint32_t height) {
    BinaryWriter w(84);
    // The mask keeps the top byte, the box version, at 0. Version 0 means 32-bit times and
    // durations, which is why the duration is clamped.
    w.writeUInt32(flags & 0xFFFFFF);
    w.writeUInt32(0);
    w.writeUInt32(0);
    w.writeUInt32(trackID);
    w.writeUInt32(0);
    w.writeUInt32(clamp32(movieDuration));
    w.writeRepeating(0, 16);
    writeMatrix(w);
    // Width and height are 16.16 fixed point, so the caller shifts whole pixels left by 16.
    w.writeUInt32(width);
    w.writeUInt32(height);
    return b.buildAtom("tkhd", w.data());
}

Bytes buildMdhd(const MP4AtomBuilder& b, std::uint32_t timescale, std::uint64_t duration) {
    BinaryWriter w(24);
    w.writeUInt32(0);
    w.writeUInt32(0);
    w.writeUInt32(0);
    w.writeUInt32(timescale);
    w.writeUInt32(clamp32(duration));
    // Language "und", packed as three 5-bit letters counted from 0x60: 21, 14 and 4 give 0x55C4.
    w.writeUInt16(0x55C4);
    w.writeUInt16(0);
    return b.buildAtom("mdhd", w.data());
}

Bytes buildHdlr(const MP4AtomBuilder& b, const char* handlerType, const char* name) {
    BinaryWriter w;
    w.writeUInt32(0);
    w.writeUInt32(0);
    w.writeLatin1String(handlerType);
    w.writeRepeating(0, 12);
    w.writeNullTerminatedLatin1String(name);
    return b.buildAtom("hdlr", w.data());
}

Bytes buildDinf(const MP4AtomBuilder& b) {
    BinaryWriter url;
    // Flag 1 says the media lies in this same file, so no location string follows.
    url.writeUInt32(1);
    BinaryWriter dref;
    dref.writeUInt32(0);
    dref.writeUInt32(1);
    dref.writeData(b.buildAtom("url ", url.data()));
    return b.buildContainerAtom("dinf", {b.buildAtom("dref", dref.data())});
}

// Writes one run of length 1 per sample and does not merge equal durations, so the entry count
// equals the sample count.
Bytes buildStts(const MP4AtomBuilder& b, const std::vector<std::uint32_t>& durations) {
    BinaryWriter w(8 + 8 * durations.size());
    w.writeUInt32(0);
    w.writeUInt32(static_cast<std::uint32_t>(durations.size()));
    for (auto d : durations) {
        w.writeUInt32(1);
        w.writeUInt32(d);
    }
    return b.buildAtom("stts", w.data());
}

// A single entry (first chunk 1, one sample per chunk, description 1) applies to all chunks. Each
// sample is therefore its own chunk, and buildStco must get as many entries as there are samples.
Bytes buildStsc(const MP4AtomBuilder& b) {
    BinaryWriter w(20);
    for (std::uint32_t v : {0u, 1u, 1u, 1u, 1u})
        w.writeUInt32(v);
    return b.buildAtom("stsc", w.data());
}

Bytes buildStsz(const MP4AtomBuilder& b, const std::vector<std::uint32_t>& sizes) {
    BinaryWriter w(12 + 4 * sizes.size());
    w.writeUInt32(0);
    // A uniform size of 0 announces that a table of individual sizes follows.
    w.writeUInt32(0);
    w.writeUInt32(static_cast<std::uint32_t>(sizes.size()));
    for (auto s : sizes)
        w.writeUInt32(s);
    return b.buildAtom("stsz", w.data());
}

Bytes buildStco(const MP4AtomBuilder& b, std::size_t entries) {
    BinaryWriter w(8 + 4 * entries);
    w.writeUInt32(0);
    w.writeUInt32(static_cast<std::uint32_t>(entries));
    // Placeholder offsets, to be overwritten later.
    w.writeRepeating(0, static_cast<std::int64_t>(4 * entries));
    return b.buildAtom("stco", w.data());
}

Bytes buildEdts(const MP4AtomBuilder& b, std::uint64_t emptyDuration, std::uint64_t mediaDuration) {
    BinaryWriter w;
    w.writeUInt32(0);
    w.writeUInt32(2);
    w.writeUInt32(clamp32(emptyDuration));
    w.writeUInt32(0xFFFFFFFF); // media time -1: nothing plays
    w.writeUInt32(0x00010000);
    w.writeUInt32(clamp32(mediaDuration));
    // The second edit starts at media time 0 and plays at rate 1.0.
    w.writeUInt32(0);
    w.writeUInt32(0x00010000);
    return b.buildContainerAtom("edts", {b.buildAtom("elst", w.data())});
}

} // namespace mp4track

using namespace mp4track;

namespace {

// Cuts a UTF-8 text to at most `limit` bytes without splitting a character.
std::string_view cutUTF8(std::string_view s, std::size_t limit) {
    if (s.size() <= limit)
        return s;
    std::size_t n = limit;
    // s[n] is the first byte dropped. If it is a continuation byte, the cut would split a
    // character, so it moves back to that character's lead byte. A three-byte character starting
    // at 65534 gives a cut of 65534, not 65535.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

} // namespace

MP4TextTrackBuilder::TextTrackResult
MP4TextTrackBuilder::buildChapterTrack(const ChapterList& chapters, std::uint32_t trackID,
                                       std::uint32_t movieTimescale, std::uint64_t movieDuration) const {
    TextTrackResult result;
    const std::size_t n = chapters.count();
    for (const auto& c : chapters) {
        BinaryWriter s;
        std::string_view title = cutUTF8(c.title(), 65535);
        // The length prefix has 16 bits, hence the cut at 65535 bytes.
        s.writeUInt16(static_cast<std::uint16_t>(title.size()));
        s.writeUTF8String(title);
        if (c.url()) {
            std::string_view link = c.url()->absoluteString();
            std::size_t u = std::min<std::size_t>(link.size(), 255);
            // The box size counts itself: 4 size, 4 type, 2 + 2 for the character range, 1 link
            // length, the link, and 2 closing bytes. The link length is a single byte, so links
            // are cut at 255 bytes.
            s.writeUInt32(static_cast<std::uint32_t>(15 + u));
            s.writeLatin1String("href");
            s.writeUInt16(5);
            s.writeUInt16(static_cast<std::uint16_t>(
                std::min<std::size_t>(KestruneSupport::graphemeCount(title), 65535)));
            s.writeUInt8(static_cast<std::uint8_t>(u));
            s.writeData(ByteView(reinterpret_cast<const std::uint8_t*>(link.data()), u));
            s.writeUInt16(0);
        }
        result.sampleSizes.push_back(static_cast<std::uint32_t>(s.count()));
        result.sampleData.insert(result.sampleData.end(), s.data().begin(), s.data().end());
    }

    // Without a timescale the movie length is unknown and counts as 0.
    double movieSeconds = movieTimescale ? static_cast<double>(movieDuration) / movieTimescale : 0;
    std::uint32_t mediaDuration = clampU32(movieSeconds * 1000);
    std::vector<std::uint32_t> ticks;
    for (const auto& c : chapters)
        // Rounded, not truncated: 1.001 s is 1000.9999... ms in floating point and must stay 1001 ms.
        ticks.push_back(clampU32(std::round(c.start().timeInterval() * 1000)));
    // The last chapter lasts to the end of the media unless it has an end of its own; every other
    // chapter lasts to the next one's start.
    std::uint32_t lastEnd = mediaDuration;
    if (n > 0)
        if (auto end = chapters[n - 1].end()) {
            std::uint32_t given = clampU32(std::round(end->timeInterval() * 1000));
            // With a 60 s movie, an end at 75 s is cut to 60000 ms. If the movie length is 0, the
            // given end stands.
            lastEnd = mediaDuration > 0 ? std::min(mediaDuration, given) : given;
        }
    std::vector<std::uint32_t> durations;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t end = i + 1 < n ? ticks[i + 1] : lastEnd;
        // Chapters that share a start or run backwards still get 1 ms, so no sample has zero
        // length. Starts 0, 5000, 5000 with a last end of 9000 give 5000, 1, 4000.
        durations.push_back(end > ticks[i] ? end - ticks[i] : 1);
        total += durations.back();
    }

    std::vector<Bytes> trakChildren = {buildTkhd(atomBuilder, 0, trackID, movieDuration, 0, 0)};
    std::uint64_t mdhdDuration = mediaDuration;
    // Samples run back to back from media time 0, so a late first chapter can only be expressed by
    // an edit list. The media duration then excludes the lead-in and is just the sum of the
    // samples.
    if (n > 0 && ticks[0] > 0 && movieTimescale > 0) {
        auto toMovie = [&](std::uint64_t ms) {
            // Edit durations use movie units: 1500 ms at a timescale of 600 is 900.
            return static_cast<std::uint64_t>(
                std::llround(static_cast<double>(ms) * movieTimescale / 1000.0));
        };
        trakChildren.push_back(buildEdts(atomBuilder, toMovie(ticks[0]), toMovie(total)));
        mdhdDuration = total;
    }

    // The QuickTime base media header stands where the picture track has "vmhd".
    BinaryWriter gmin;
    gmin.writeUInt32(0);
    gmin.writeUInt16(0x0040);
    gmin.writeRepeating(0x80, 6);
    gmin.writeUInt16(0);
    gmin.writeUInt16(0);
    Bytes gmhd = atomBuilder.buildContainerAtom("gmhd", {atomBuilder.buildAtom("gmin", gmin.data())});

    BinaryWriter stsd;
    stsd.writeUInt32(0);
    stsd.writeUInt32(1);
    // The entry's own length, this field included. It is a constant, so it must change with any
    // field written below.
    stsd.writeUInt32(59);
    stsd.writeLatin1String("text");
    stsd.writeRepeating(0, 6);
    // Data reference 1, the single entry written by buildDinf.
    stsd.writeUInt16(1);
    stsd.writeUInt32(0);
    stsd.writeUInt32(1);
    stsd.writeRepeating(0, 6 + 8 + 8 + 2 + 2 + 1);
    stsd.writeUInt16(12);
    stsd.writeRepeating(0xFF, 6);

    Bytes stbl = atomBuilder.buildContainerAtom(
        "stbl",
        {atomBuilder.buildAtom("stsd", stsd.data()), buildStts(atomBuilder, durations),
         buildStsc(atomBuilder), buildStsz(atomBuilder, result.sampleSizes), buildStco(atomBuilder, n)});
    Bytes minf = atomBuilder.buildContainerAtom("minf", {gmhd, buildDinf(atomBuilder), stbl});
    Bytes mdia =
        atomBuilder.buildContainerAtom("mdia", {buildMdhd(atomBuilder, 1000, mdhdDuration),
                                                buildHdlr(atomBuilder, "text", "ChapterHandler"), minf});
    trakChildren.push_back(std::move(mdia));
    result.trak = atomBuilder.buildContainerAtom("trak", trakChildren);
    // "stco" is the last box at every level, so its entries are the last 4n bytes of the track.
    auto first = static_cast<std::int64_t>(result.trak.size() - 4 * n);
    // With three chapters and a 700-byte track the slots are at 688, 692 and 696.
    for (std::size_t k = 0; k < n; ++k)
        result.stcoEntryOffsets.push_back(first + static_cast<std::int64_t>(4 * k));
    return result;
}

// The box holds bare 32-bit track IDs in the given order, with no version or count; a reader
// derives the number from the box size.
Bytes MP4TextTrackBuilder::buildTrefChap(const std::vector<std::uint32_t>& chapterTrackIDs) const {
    BinaryWriter w;
    for (auto id : chapterTrackIDs)
        w.writeUInt32(id);
    return atomBuilder.buildContainerAtom("tref", {atomBuilder.buildAtom("chap", w.data())});
}

} // namespace DurudEzovoz
