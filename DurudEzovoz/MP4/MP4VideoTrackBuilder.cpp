/*
 * Builds the chapter picture track, with one sample for each chapter that has artwork. Pictures
 * are timed in movie units, and a picture stays up until the next chapter that has one. The first
 * picture alone decides the size and format declared for the whole track. As in the text track,
 * chunk offsets start as zeros and their slot positions are returned with the track.
 */
#include "DurudEzovoz/MP4/MP4VideoTrackBuilder.h"

#include <cmath>
#include <limits>

#include "DurudEzovoz/MP4/MP4Atom.h"
#include "DurudEzovoz/MP4/MP4Text.h"
#include "DurudEzovoz/MP4/MP4TextTrackBuilder.h"
#include "DurudEzovoz/Streaming/BinaryWriter.h"

namespace DurudEzovoz {

using namespace mp4track;
using mp4text::be16;
using mp4text::be32;

std::optional<std::pair<std::uint16_t, std::uint16_t>>
MP4VideoTrackBuilder::detectJPEGDimensions(ByteView d) {
    // Returns (width, height).
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8)
        return std::nullopt;
    // Walks the marker segments that follow the two-byte start marker.
    std::size_t p = 2;
    while (p + 4 < d.size()) {
        if (d[p] != 0xFF)
            return std::nullopt;
        std::uint8_t m = d[p + 1];
        // Baseline and progressive frame headers, which carry the picture size.
        if (m == 0xC0 || m == 0xC2) {
            if (d.size() < p + 9)
                return std::nullopt;
            // A length of 7 is the least that covers the length field (2), precision (1), height
            // (2) and width (2). Height is stored before width, so the pair is read in reverse.
            if (be16(&d[p + 2]) > 6)
                return std::make_pair(be16(&d[p + 7]), be16(&d[p + 5]));
            return std::nullopt;
        }
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16
        // leads to 20. Even a length of 0 moves on by two, so the loop ends.
        p = p + 2 + be16(&d[p + 2]);
    }
    return std::nullopt;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> MP4VideoTrackBuilder::detectPNGDimensions(ByteView d) {
    // 24 bytes reach the end of the height: signature (8), chunk length and type (8), width at 16,
    // height at 20.
    if (d.size() < 24 || d[0] != 0x89 || d[1] != 0x50 || d[2] != 0x4E || d[3] != 0x47)
        return std::nullopt;
    // The sample entry has only 16 bits per dimension, so larger values saturate.
    auto clamp = [](std::uint32_t v) {
        return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535));
    };
    return std::make_pair(clamp(be32(&d[16])), clamp(be32(&d[20])));
}

std::optional<MP4VideoTrackBuilder::VideoTrackResult>
MP4VideoTrackBuilder::buildVideoTrack(const ChapterList& chapters, std::uint32_t trackID,
                                      std::uint32_t movieTimescale, std::uint64_t movieDuration) const {
    std::vector<std::size_t> withArt;
    for (std::size_t i = 0; i < chapters.count(); ++i)
        if (chapters[i].artwork())
            withArt.push_back(i);
    // No pictures means no track at all, rather than an empty one.
    if (withArt.empty())
        return std::nullopt;

    VideoTrackResult result;
    for (std::size_t i : withArt) {
        const Bytes& data = chapters[i].artwork()->data();
        // Sample sizes are stored in 32 bits.
        if (data.size() > std::numeric_limits<std::uint32_t>::max())
            throw MP4Error::writeFailed("chapter picture exceeds 4 GiB");
        result.sampleSizes.push_back(static_cast<std::uint32_t>(data.size()));
        result.sampleData.insert(result.sampleData.end(), data.begin(), data.end());
    }

    const double ts = movieTimescale;
    const double movieEnd = movieTimescale ? static_cast<double>(movieDuration) / ts : 0;
    std::vector<std::uint32_t> durations;
    for (std::size_t k = 0; k < withArt.size(); ++k) {
        double start = chapters[withArt[k]].start().timeInterval();
        // Chapters without artwork are skipped here: with pictures in chapters 0 and 3, the first
        // lasts until chapter 3 starts. The last one runs to the end of the movie.
        double end = k + 1 < withArt.size() ? chapters[withArt[k + 1]].start().timeInterval() : movieEnd;
        // Both ends rounded to whole units, so the pictures' start times do not drift.
        double units = std::round(end * ts) - std::round(start * ts);
        // At least one unit, even when two starts coincide or the last start lies beyond the
        // movie's end.
        durations.push_back(std::max<std::uint32_t>(clampU32(units), 1));
    }

    const Artwork& first = *chapters[withArt[0]].artwork();
    auto dims = detectJPEGDimensions(first.data());
    if (!dims)
        dims = detectPNGDimensions(first.data());
    // Falls back to 300 by 300 when neither parser recognises the data.
    std::uint16_t width = dims ? dims->first : 300, height = dims ? dims->second : 300;
    const char* format = first.format() == ArtworkFormat::png ? "png " : "jpeg";

    BinaryWriter entry;
    // Length of the whole entry, this field included; the fields below must add up to 86 bytes.
    entry.writeUInt32(86);
    entry.writeLatin1String(format);
    entry.writeRepeating(0, 6);
    entry.writeUInt16(1);
    entry.writeUInt16(0);
    entry.writeUInt16(0);
    entry.writeUInt32(0);
    entry.writeUInt32(0);
    entry.writeUInt32(512);
    entry.writeUInt16(width);
    entry.writeUInt16(height);
    // 72 dots per inch in 16.16 fixed point, horizontal and then vertical.
    entry.writeUInt32(0x00480000);
    entry.writeUInt32(0x00480000);
    entry.writeUInt32(0);
    entry.writeUInt16(1);
    entry.writeRepeating(0, 32);
    entry.writeUInt16(24);
    entry.writeUInt16(0xFFFF);
    BinaryWriter stsd;
    stsd.writeUInt32(0);
    stsd.writeUInt32(1);
    stsd.writeData(entry.data());

    BinaryWriter vmhd;
    vmhd.writeUInt32(1);
    vmhd.writeRepeating(0, 8);

    std::size_t n = withArt.size();
    // "stco" must stay last here, and "stbl" and "mdia" last in their parents, because the slot
    // positions below are counted back from the end of the track.
    Bytes stbl = atomBuilder.buildContainerAtom(
        "stbl",
        {atomBuilder.buildAtom("stsd", stsd.data()), buildStts(atomBuilder, durations),
         buildStsc(atomBuilder), buildStsz(atomBuilder, result.sampleSizes), buildStco(atomBuilder, n)});
    Bytes minf = atomBuilder.buildContainerAtom(
        "minf", {atomBuilder.buildAtom("vmhd", vmhd.data()), buildDinf(atomBuilder), stbl});
    Bytes mdia =
        atomBuilder.buildContainerAtom("mdia", {buildMdhd(atomBuilder, movieTimescale, movieDuration),
                                                buildHdlr(atomBuilder, "vide", "ArtworkHandler"), minf});

    std::vector<Bytes> trakChildren = {buildTkhd(atomBuilder, 1, trackID, movieDuration,
                                                 std::uint32_t(width) << 16, std::uint32_t(height) << 16)};
    double firstStart = chapters[withArt[0]].start().timeInterval();
    std::uint64_t total = 0;
    for (auto d : durations)
        total += d;
    // Samples start at media time 0, so an empty edit delays the first picture to its chapter. A
    // start of 2.5 s at a timescale of 600 gives 1500 units; one that rounds to 0 needs no edit.
    if (movieTimescale && clampU32(std::round(firstStart * ts)) > 0)
        trakChildren.push_back(buildEdts(atomBuilder, clampU32(std::round(firstStart * ts)), total));
    trakChildren.push_back(std::move(mdia));
    result.trak = atomBuilder.buildContainerAtom("trak", trakChildren);
    auto firstSlot = static_cast<std::int64_t>(result.trak.size() - 4 * n);
    for (std::size_t k = 0; k < n; ++k)
        result.stcoEntryOffsets.push_back(firstSlot + static_cast<std::int64_t>(4 * k));
    return result;
}

} // namespace DurudEzovoz
