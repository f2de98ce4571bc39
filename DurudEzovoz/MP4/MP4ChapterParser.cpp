/*
 * Reads chapters from the parsed box tree, trying QuickTime chapter tracks first and the Nero list
 * second. For QuickTime, the sound tracks name chapter track IDs; matching text tracks are decoded
 * through their sample tables into timed titles and links, several such lists are merged into one,
 * and pictures from a named video track are attached last. Lookups that identify tracks treat a
 * failed read as no match, and a failure while reading pictures costs only the pictures. Errors in
 * the text samples themselves reach the caller.
 */
#include "DurudEzovoz/MP4/MP4ChapterParser.h"

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "DurudEzovoz/Lyrics/LyricsText.h"
#include "DurudEzovoz/MP4/MP4Text.h"
#include "DurudEzovoz/Streaming/BinaryReader.h"

namespace DurudEzovoz {

using namespace mp4text;

namespace {

// What one text sample yields; the title is still untrimmed here.
struct SampleContent {
    std::string title;
    std::optional<URL> url;
};

// The time is -1 when the track has no timescale, which makes assignPictures fall back to handing
// out by position.
struct TrackPicture {
    Artwork artwork;
    double time; // seconds from the track's start, edit list included
};

// Reads the first `count` bytes of a payload, or nullopt when the read fails (for lookups whose
// failures count as "no match").
std::optional<Bytes> tryRead(const MP4Atom& atom, std::uint64_t count, const FileReader& reader) {
    try {
        return reader.read(atom.dataOffset, static_cast<std::int64_t>(count));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Unlike tryRead, this lets read errors through to the caller.
Bytes readWhole(const MP4Atom& atom, const FileReader& reader) {
    return reader.read(atom.dataOffset, static_cast<std::int64_t>(atom.dataSize()));
}

bool isTextHandler(const MP4Atom& trak, const FileReader& reader) {
    auto h = MP4ChapterParser::readHandlerType(trak, reader);
    return h && (*h == "text" || *h == "sbtl");
}

bool isVideoHandler(const MP4Atom& trak, const FileReader& reader) {
    auto h = MP4ChapterParser::readHandlerType(trak, reader);
    return h && *h == "vide";
}

// Returns 0 when the timescale is missing or the box is too short, so callers must test it before
// dividing. Version 1 stores two 64-bit dates ahead of the timescale, which puts it at 4 + 8 + 8 =
// 20; version 0 has 32-bit dates and puts it at 12.
std::uint32_t readTrackTimescale(const MP4Atom& trak, const FileReader& reader) {
    const MP4Atom* mdhd = trak.find("mdia.mdhd");
    if (!mdhd || mdhd->dataSize() < 16)
        return 0;
    Bytes p = reader.read(mdhd->dataOffset,
                          static_cast<std::int64_t>(std::min<std::uint64_t>(mdhd->dataSize(), 24)));
    if (p[0] == 1) {
        if (mdhd->dataSize() < 24)
            return 0;
        return be32(&p[20]);
    }
    return be32(&p[12]);
}

// Durations, one per sample; stops once more than `limit` samples are listed, since a track
// cannot have more samples than chunk offsets (which are bounded by the file's size).
std::vector<std::uint64_t> readSampleTimes(const MP4Atom& stbl, std::size_t limit, const FileReader& reader) {
    std::vector<std::uint64_t> out;
    const MP4Atom* stts = stbl.child("stts");
    if (!stts || stts->dataSize() < 8)
        return out;
    Bytes p = readWhole(*stts, reader);
    BinaryReader r(p);
    r.skip(4);
    std::uint32_t entries = r.readUInt32();
    // Each entry is a run: a count of 3 with duration 500 yields 500 three times. A table cut
    // short yields the runs that fit.
    for (std::uint32_t e = 0; e < entries; ++e) {
        if (r.remainingCount() < 8)
            break;
        std::uint32_t count = r.readUInt32();
        std::uint32_t duration = r.readUInt32();
        for (std::uint32_t k = 0; k < count; ++k) {
            // Allows limit + 1 values, so a list that exceeds the limit can still be told from one
            // that just reaches it. A claimed run of four billion samples ends here as well.
            if (out.size() > limit)
                return out;
            out.push_back(duration);
        }
    }
    return out;
}

std::vector<std::uint64_t> readTable(const MP4Atom& box, int width, const FileReader& reader) {
    std::vector<std::uint64_t> out;
    if (box.dataSize() < 8)
        return out;
    Bytes p = readWhole(box, reader);
    BinaryReader r(p);
    r.skip(4);
    std::uint32_t entries = r.readUInt32();
    // Reserves no more than the bytes present can hold: with 40 bytes left and a width of 4, a
    // claimed count of a million reserves 10.
    out.reserve(std::min<std::uint64_t>(entries, static_cast<std::uint64_t>(r.remainingCount()) / width));
    for (std::uint32_t e = 0; e < entries; ++e) {
        if (r.remainingCount() < width)
            break;
        out.push_back(width == 4 ? r.readUInt32() : r.readUInt64());
    }
    return out;
}

// The two boxes hold the same table with 32-bit or 64-bit offsets; when both are present, "stco"
// is used.
std::vector<std::uint64_t> readChunkOffsets(const MP4Atom& stbl, const FileReader& reader) {
    if (const MP4Atom* stco = stbl.child("stco"))
        return readTable(*stco, 4, reader);
    if (const MP4Atom* co64 = stbl.child("co64"))
        return readTable(*co64, 8, reader);
    return {};
}

std::vector<std::uint32_t> readSampleSizes(const MP4Atom& stbl, std::size_t limit, const FileReader& reader) {
    std::vector<std::uint32_t> out;
    const MP4Atom* stsz = stbl.child("stsz");
    if (!stsz || stsz->dataSize() < 12)
        return out;
    Bytes p = readWhole(*stsz, reader);
    BinaryReader r(p);
    r.skip(4);
    std::uint32_t fixed = r.readUInt32();
    std::uint32_t count = r.readUInt32();
    // A nonzero common size applies to all samples and no table follows. With 0, one 32-bit size
    // per sample comes next. Either way the result stops at limit + 1 entries.
    if (fixed != 0) {
        out.assign(std::min<std::uint64_t>(count, limit + 1), fixed);
        return out;
    }
    for (std::uint32_t i = 0; i < count && out.size() <= limit; ++i) {
        if (r.remainingCount() < 4)
            break;
        out.push_back(r.readUInt32());
    }
    return out;
}

// Where each sample lies: the chunk offsets walked with the sample-to-chunk table, a chunk's
// samples following one another. Without that table every chunk holds one sample. Stops after
// `sizes.size()` samples.
std::vector<std::uint64_t> readSampleOffsets(const MP4Atom& stbl, const std::vector<std::uint64_t>& chunks,
                                             const std::vector<std::uint32_t>& sizes,
                                             const FileReader& reader) {
    std::vector<std::uint64_t> out;
    const MP4Atom* stsc = stbl.child("stsc");
    if (!stsc || stsc->dataSize() < 8) {
        for (std::size_t i = 0; i < chunks.size() && i < sizes.size(); ++i)
            out.push_back(chunks[i]);
        return out;
    }
    struct Run {
        std::uint64_t firstChunk; // 1-based
        std::uint64_t samplesPerChunk;
    };
    std::vector<Run> runs;
    Bytes p = readWhole(*stsc, reader);
    BinaryReader r(p);
    r.skip(4);
    std::uint32_t entries = r.readUInt32();
    for (std::uint32_t e = 0; e < entries && r.remainingCount() >= 12; ++e) {
        // Braced initialisers are evaluated left to right, so the first chunk is read before the
        // samples per chunk, as they lie in the file.
        Run run{r.readUInt32(), r.readUInt32()};
        r.skip(4); // sample description index
        runs.push_back(run);
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
        // A run lasts until the next run's first chunk, the last one through the final chunk. With
        // 5 chunks and runs {1, 2} and {4, 1}, chunks 1 to 3 hold two samples each and chunks 4
        // and 5 one each, 8 in all.
        const std::uint64_t end = k + 1 < runs.size() ? runs[k + 1].firstChunk : chunks.size() + 1;
        // Chunk numbers start at 1, so a stored 0 is raised to 1 to keep chunks[c - 1] in range;
        // the second bound covers a following run that starts beyond the last chunk.
        for (std::uint64_t c = std::max<std::uint64_t>(runs[k].firstChunk, 1); c < end && c <= chunks.size();
             ++c) {
            std::uint64_t at = chunks[c - 1];
            for (std::uint64_t n = 0; n < runs[k].samplesPerChunk; ++n) {
                // Tested before the push so that the size lookup after it stays in range.
                if (out.size() == sizes.size())
                    return out;
                out.push_back(at);
                // The index is that of the sample just added. A chunk at 1000 with sizes 20 and 30
                // gives offsets 1000 and 1020.
                at += sizes[out.size() - 1];
            }
        }
    }
    return out;
}

// Scans the boxes that follow a sample's text for "href" and reads its link. The payload has four
// bytes before a length byte, then the URL. Broken sizes or an unusable link give nullopt, so the
// chapter keeps its title and merely has no link.
std::optional<URL> parseHrefAtom(const Bytes& data, std::uint64_t p) {
    const std::uint64_t n = data.size();
    while (p + 8 <= n) {
        std::uint64_t s = be32(&data[p]);
        // A size below 8 cannot cover the box's own header, and a size of 0 would keep the loop at
        // the same place.
        if (s < 8)
            return std::nullopt;
        std::uint64_t e = p + s;
        if (e > n)
            return std::nullopt;
        if (std::string_view(reinterpret_cast<const char*>(&data[p + 4]), 4) == "href") {
            if (e - (p + 8) < 5 || p + 12 >= n)
                return std::nullopt;
            std::uint64_t u = data[p + 12];
            // The URL must end inside its box: 20 characters need a box of at least 13 + 20 = 33
            // bytes.
            if (u == 0 || p + 13 + u > e)
                return std::nullopt;
            auto text = decodeUTF8(ByteView(&data[p + 13], u));
            if (!text || text->empty())
                return std::nullopt;
            return URL::parse(*text);
        }
        p = e;
    }
    return std::nullopt;
}

// A sample is a 16-bit text length, the text, then optional boxes. A sample too short for the
// length, a length of 0 or one larger than the sample gives the title "Chapter".
SampleContent parseTx3gSample(std::uint64_t offset, std::uint32_t size, const FileReader& reader) {
    if (size < 2)
        return {"Chapter", std::nullopt};
    Bytes data = reader.read(offset, size);
    std::uint64_t length = be16(data.data());
    SampleContent content;
    if (length == 0 || length > size - 2u) {
        content.title = "Chapter";
    } else {
        auto title = decodeUTF8(ByteView(data.data() + 2, length));
        // Not caught on the way up through parseChapters, so one undecodable title ends the whole
        // chapter read. The 2 is the title's position inside the sample, not in the file.
        if (!title)
            throw BinaryReaderError::invalidEncoding(2);
        content.title = std::move(*title);
    }
    // With an oversized length the start lies past the data, so the scan ends at once without a
    // link.
    content.url = parseHrefAtom(data, length + 2);
    return content;
}

std::string trimTitle(const std::string& s) {
    return std::string(lyricstext::trimWhitespaceAndNewlines(s));
}

// Sample tables can claim any count; what is read of them stays below the file's size in memory.
std::size_t sampleLimit(const FileReader& reader) {
    // Eight bytes is the widest element kept per sample, so a file of 8,000,000 bytes allows about
    // 1,000,000 entries.
    return static_cast<std::size_t>(reader.fileSize() / 8);
}

std::optional<std::vector<Chapter>>
readChaptersFromTextTrack(const MP4Atom& trak, std::uint32_t movieTimescale, const FileReader& reader) {
    std::uint32_t ts = readTrackTimescale(trak, reader);
    if (ts == 0)
        return std::nullopt;
    const MP4Atom* stbl = trak.find("mdia.minf.stbl");
    if (!stbl)
        return std::nullopt;
    auto durations = readSampleTimes(*stbl, sampleLimit(reader), reader);
    auto sizes = readSampleSizes(*stbl, sampleLimit(reader), reader);
    auto offsets = readSampleOffsets(*stbl, readChunkOffsets(*stbl, reader), sizes, reader);
    // The duration table decides the number of chapters. A track where some sample lacks an offset
    // or a size is rejected as a whole, since its titles could not be located.
    std::size_t n = durations.size();
    if (n == 0 || offsets.size() < n || sizes.size() < n)
        return std::nullopt;

    // A chapter list that does not start at 0 is stored behind a leading empty edit. Each sample's
    // duration is its chapter's length, so every chapter ends where its sample does.
    std::uint64_t t = MP4ChapterParser::readLeadingEmptyEdit(trak, movieTimescale, ts, reader);
    // Converts track units only at the end, so sums stay in whole units and rounding does not
    // build up from chapter to chapter.
    auto seconds = [&](std::uint64_t units) {
        return AudioTimestamp::seconds(static_cast<double>(units) / static_cast<double>(ts));
    };
    std::vector<Chapter> chapters;
    for (std::size_t i = 0; i < n; ++i) {
        auto content = parseTx3gSample(offsets[i], sizes[i], reader);
        std::string title = trimTitle(content.title);
        // Reached by titles that are blank after trimming; a stored length of 0 was already named
        // "Chapter". Samples longer than one unit get a number based on the chapters kept so far,
        // while those of 0 or 1 units count as filler. Filler still advances t, or later chapters
        // would start too early.
        if (title.empty()) {
            if (durations[i] > 1) {
                title = fmt::format("Chapter {}", chapters.size() + 1);
            } else {
                t += durations[i];
                continue;
            }
        }
        // With a timescale of 1000, an empty edit of 2000 and durations 5000 and 3000, the
        // chapters run from 2 to 7 s and from 7 to 10 s.
        chapters.emplace_back(seconds(t), title, seconds(t + durations[i]), content.url, std::nullopt);
        t += durations[i];
    }
    if (chapters.empty())
        return std::nullopt;
    return chapters;
}

// Whole milliseconds make starts from tracks with different timescales comparable. A time without
// a rounded value gets key 0.
std::int64_t millisKey(AudioTimestamp t) {
    return lyricstext::roundedMilliseconds(t.timeInterval()).value_or(0);
}

// Prefers an exact key, then the nearest one within the tolerance, both in milliseconds. Keys are
// visited in ascending order and only a smaller distance replaces the result, so on a tie the
// earlier link wins.
std::optional<URL> findClosestURL(std::int64_t k, const std::map<std::int64_t, URL>& map,
                                  std::int64_t tolerance) {
    auto exact = map.find(k);
    if (exact != map.end())
        return exact->second;
    std::optional<URL> found;
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [key, url] : map) {
        // Subtracting the smaller key from the larger as unsigned values avoids signed overflow
        // for keys far apart.
        std::uint64_t d =
            key > k ? std::uint64_t(key) - std::uint64_t(k) : std::uint64_t(k) - std::uint64_t(key);
        if (d < best && d <= static_cast<std::uint64_t>(tolerance)) {
            found = url;
            best = d;
        }
    }
    return found;
}

// Combines one list's titles and times with the links of all lists. The first list without links
// supplies the titles; if every list has links, the longest does, the first of equals. The
// argument must not be empty, as lists.front() is used.
std::vector<Chapter> mergeTextTrackChapters(const std::vector<std::vector<Chapter>>& lists) {
    const std::vector<Chapter>* titles = nullptr;
    for (const auto& l : lists) {
        bool anyURL = false;
        for (const auto& c : l)
            anyURL = anyURL || c.url().has_value();
        if (!anyURL) {
            titles = &l;
            break;
        }
    }
    if (!titles) {
        titles = &lists.front();
        for (const auto& l : lists)
            if (l.size() > titles->size())
                titles = &l;
    }
    std::map<std::int64_t, URL> urls;
    for (const auto& l : lists)
        for (const auto& c : l)
            if (c.url())
                urls.insert_or_assign(millisKey(c.start()), *c.url());
    if (urls.empty())
        return *titles;
    std::vector<Chapter> out;
    for (const auto& c : *titles) {
        // Links may start up to 2 s away: a title at 60 s accepts a link at 61 s. With none that
        // near, the chapter keeps its own link, if it has one.
        auto u = findClosestURL(millisKey(c.start()), urls, 2000);
        out.emplace_back(c.start(), c.title(), c.end(), u ? u : c.url(), c.artwork());
    }
    return out;
}

// Looks at the first sample entry only. Its format code follows version and flags, the entry count
// and the entry's size, 4 bytes each, hence offset 12. Other codes give nullopt, leaving the
// choice to the picture's bytes.
std::optional<ArtworkFormat> readVideoSampleFormat(const MP4Atom& stbl, const FileReader& reader) {
    const MP4Atom* stsd = stbl.child("stsd");
    if (!stsd || stsd->dataSize() < 16)
        return std::nullopt;
    auto p = tryRead(*stsd, 16, reader);
    if (!p)
        return std::nullopt;
    std::string_view format(reinterpret_cast<const char*>(p->data() + 12), 4);
    if (format == "jpeg")
        return ArtworkFormat::jpeg;
    if (format == "png ")
        return ArtworkFormat::png;
    return std::nullopt;
}

std::vector<TrackPicture> readVideoTrackArtwork(const MP4Atom& trak, std::uint32_t movieTimescale,
                                                const FileReader& reader) {
    std::vector<TrackPicture> out;
    const MP4Atom* stbl = trak.find("mdia.minf.stbl");
    if (!stbl)
        return out;
    auto declared = readVideoSampleFormat(*stbl, reader);
    auto sizes = readSampleSizes(*stbl, sampleLimit(reader), reader);
    auto offsets = readSampleOffsets(*stbl, readChunkOffsets(*stbl, reader), sizes, reader);
    std::size_t n = std::min(offsets.size(), sizes.size());
    std::uint32_t ts = readTrackTimescale(trak, reader);
    std::vector<std::uint64_t> durations = readSampleTimes(*stbl, n, reader);
    std::uint64_t t = ts ? MP4ChapterParser::readLeadingEmptyEdit(trak, movieTimescale, ts, reader) : 0;
    for (std::size_t i = 0; i < n; ++i) {
        double time = ts ? static_cast<double>(t) / ts : -1;
        // Time advances before empty or unrecognised samples are skipped, so the pictures after
        // them keep their right start.
        if (i < durations.size())
            t += durations[i];
        if (sizes[i] == 0)
            continue;
        Bytes bytes = reader.read(offsets[i], sizes[i]);
        // The picture's own bytes decide its format; the one declared by the track is used only
        // when they are not recognised.
        auto format = detectArtworkFormat(bytes);
        if (!format)
            format = declared;
        if (!format)
            continue;
        out.push_back(TrackPicture{Artwork(std::move(bytes), *format), time});
    }
    return out;
}

// Uses the first video track that a sound track names as its chapters and ignores later ones, even
// if that track yields no pictures.
std::vector<TrackPicture> readChapterArtwork(const MP4Atom& moov, std::uint32_t movieTimescale,
                                             const FileReader& reader) {
    auto ids = MP4ChapterParser::findChapTrackIDs(moov, reader);
    if (ids.empty())
        return {};
    for (const auto* trak : moov.childrenOfType("trak")) {
        if (!isVideoHandler(*trak, reader))
            continue;
        auto id = MP4ChapterParser::readTrackIDFromTkhd(*trak, reader);
        if (!id || !ids.count(*id))
            continue;
        // Pictures are optional: an error while reading them returns an empty list, and the
        // chapters survive without artwork.
        try {
            return readVideoTrackArtwork(*trak, movieTimescale, reader);
        } catch (const std::exception&) {
            return {};
        }
    }
    return {};
}

// Pictures go to the chapters whose start they share; only when some picture lines up with no
// chapter are they handed out by position, one per chapter from the first.
std::vector<std::optional<Artwork>> assignPictures(const std::vector<Chapter>& chapters,
                                                   const std::vector<TrackPicture>& pictures,
                                                   std::uint32_t tolerancePerSample) {
    std::vector<std::optional<Artwork>> byTime(chapters.size());
    bool timed = true;
    for (std::size_t k = 0; k < pictures.size() && timed; ++k) {
        const auto& pic = pictures[k];
        if (pic.time < 0) {
            timed = false;
            break;
        }
        // Allows 2 ms plus one tick per sample so far, since each stored duration may be off by
        // rounding and the errors add up. The parameter is the number of ticks per second: with
        // 1000, the first picture may be 3 ms off and the tenth 12 ms.
        double tolerance =
            0.002 + static_cast<double>(k + 1) / std::max<std::uint32_t>(tolerancePerSample, 1);
        bool placed = false;
        for (std::size_t j = 0; j < chapters.size(); ++j) {
            // A chapter that already has a picture is passed over, so two pictures at the same
            // time cannot overwrite each other.
            if (!byTime[j] && std::fabs(chapters[j].start().timeInterval() - pic.time) <= tolerance) {
                byTime[j] = pic.artwork;
                placed = true;
                break;
            }
        }
        // One picture without a chapter ends the loop and discards the matches made so far.
        timed = placed;
    }
    if (timed)
        return byTime;
    std::vector<std::optional<Artwork>> byPosition(chapters.size());
    // Surplus pictures are dropped, and chapters beyond the last picture get none.
    for (std::size_t j = 0; j < chapters.size() && j < pictures.size(); ++j)
        byPosition[j] = pictures[j].artwork;
    return byPosition;
}

} // namespace

std::optional<std::string> MP4ChapterParser::readHandlerType(const MP4Atom& trak, const FileReader& reader) {
    const MP4Atom* hdlr = trak.find("mdia.hdlr");
    if (!hdlr || hdlr->dataSize() < 12)
        return std::nullopt;
    auto p = tryRead(*hdlr, 12, reader);
    if (!p)
        return std::nullopt;
    // The handler type follows version and flags and another 32-bit field, so it starts at byte 8.
    return fourCCToText(p->data() + 8);
}

std::optional<std::uint32_t> MP4ChapterParser::readTrackIDFromTkhd(const MP4Atom& trak,
                                                                   const FileReader& reader) {
    const MP4Atom* tkhd = trak.child("tkhd");
    if (!tkhd)
        return std::nullopt;
    auto p = tryRead(*tkhd, std::min<std::uint64_t>(tkhd->dataSize(), 24), reader);
    if (!p || p->empty())
        return std::nullopt;
    // The track ID comes after two dates, which take 8 bytes each in version 1 and 4 in version 0.
    // The 24 bytes requested above are enough for both layouts.
    std::size_t pos = (*p)[0] == 1 ? 20 : 12;
    if (p->size() < pos + 4)
        return std::nullopt;
    return be32(p->data() + pos);
}

// Collects the IDs named by all sound tracks; the set removes duplicates when several of them
// share a chapter track.
std::set<std::uint32_t> MP4ChapterParser::findChapTrackIDs(const MP4Atom& moov, const FileReader& reader) {
    std::set<std::uint32_t> ids;
    for (const auto* trak : moov.childrenOfType("trak")) {
        auto h = readHandlerType(*trak, reader);
        if (!h || *h != "soun")
            continue;
        const MP4Atom* tref = trak->child("tref");
        const MP4Atom* chap = tref ? tref->child("chap") : nullptr;
        if (!chap || chap->dataSize() < 4)
            continue;
        // Rounds down to whole 32-bit IDs: a payload of 10 bytes is read as 8 and gives two IDs.
        auto p = tryRead(*chap, chap->dataSize() - chap->dataSize() % 4, reader);
        if (!p)
            continue;
        for (std::size_t i = 0; i + 4 <= p->size(); i += 4)
            ids.insert(be32(p->data() + i));
    }
    return ids;
}

// A result of 0 stands for unknown: readLeadingEmptyEdit then reports no offset, and the picture
// matching falls back to 1000 ticks per second.
std::uint32_t MP4ChapterParser::readMovieTimescale(const MP4Atom& moov, const FileReader& reader) {
    const MP4Atom* mvhd = moov.child("mvhd");
    if (!mvhd || mvhd->dataSize() < 16)
        return 0;
    auto p = tryRead(*mvhd, std::min<std::uint64_t>(mvhd->dataSize(), 24), reader);
    if (!p)
        return 0;
    if ((*p)[0] == 1)
        return p->size() >= 24 ? be32(p->data() + 20) : 0;
    return be32(p->data() + 12);
}

// Returns how long the track waits before its first sample, converted to the track's own units.
// Unknown timescales, a missing or short edit list, or a first edit that is not empty give 0,
// which means the track starts at once.
std::uint64_t MP4ChapterParser::readLeadingEmptyEdit(const MP4Atom& trak, std::uint32_t movieTimescale,
                                                     std::uint32_t mediaTimescale, const FileReader& reader) {
    if (movieTimescale == 0 || mediaTimescale == 0)
        return 0;
    const MP4Atom* edts = nullptr;
    for (const auto& c : trak.children)
        if (c.type == "edts")
            edts = &c;
    if (!edts || edts->dataSize() < 8)
        return 0;
    // "edts" is no parser container: walk its first child by hand.
    auto box = tryRead(*edts, std::min<std::uint64_t>(edts->dataSize(), 8 + 8 + 20), reader);
    if (!box || box->size() < 16 ||
        std::string_view(reinterpret_cast<const char*>(box->data() + 4), 4) != "elst")
        return 0;
    const std::uint8_t* p = box->data() + 8;
    std::size_t avail = box->size() - 8;
    bool v1 = p[0] == 1;
    // The first entry needs 16 bytes in version 1 and 8 in version 0, after the 8 bytes of
    // version, flags and entry count.
    if (be32(p + 4) == 0 || avail < (v1 ? 8u + 16 : 8u + 8))
        return 0;
    std::uint64_t segment = v1 ? be64(p + 8) : be32(p + 8);
    // The 32-bit value passes through int32_t so that 0xFFFFFFFF becomes -1 and not 4294967295; -1
    // marks an empty edit.
    std::int64_t mediaTime =
        v1 ? static_cast<std::int64_t>(be64(p + 16)) : static_cast<std::int32_t>(be32(p + 12));
    if (mediaTime != -1)
        return 0;
    // The segment length is in movie units: 1500 at 600 per second is 2.5 s, or 2500 units in a
    // track that counts 1000 per second.
    double units = std::round(static_cast<double>(segment) * mediaTimescale / movieTimescale);
    // The limit lies below 2^53, where a double still holds whole units exactly; longer edits
    // count as no offset.
    if (!(units >= 0) || units > 9.0e15)
        return 0;
    return static_cast<std::uint64_t>(units);
}

std::optional<ChapterList> MP4ChapterParser::parseQuickTimeChapters(const MP4Atom& moov,
                                                                    const FileReader& reader) const {
    // Only a text track that the sound track names as its chapters holds chapters: any other text
    // track is a subtitle or caption track, whatever its samples look like.
    auto ids = findChapTrackIDs(moov, reader);
    std::vector<const MP4Atom*> tracks;
    for (const auto* trak : moov.childrenOfType("trak")) {
        if (!isTextHandler(*trak, reader))
            continue;
        auto id = readTrackIDFromTkhd(*trak, reader);
        if (id && ids.count(*id))
            tracks.push_back(trak);
    }
    if (tracks.empty())
        return std::nullopt;
    std::uint32_t movieTimescale = readMovieTimescale(moov, reader);
    std::vector<std::vector<Chapter>> lists;
    // A track that yields no list is left out, and if none is left the nullopt lets parseChapters
    // try the Nero list.
    for (const auto* trak : tracks)
        if (auto list = readChaptersFromTextTrack(*trak, movieTimescale, reader))
            lists.push_back(std::move(*list));
    if (lists.empty())
        return std::nullopt;
    std::vector<Chapter> chapters =
        lists.size() == 1 ? std::move(lists.front()) : mergeTextTrackChapters(lists);

    // Runs after the merge, so pictures are matched against the final chapter list and merging
    // cannot disturb the assignment.
    auto pictures = readChapterArtwork(moov, movieTimescale, reader);
    if (!pictures.empty()) {
        auto assigned = assignPictures(chapters, pictures, movieTimescale ? movieTimescale : 1000);
        std::vector<Chapter> withArt;
        // Chapters are rebuilt to attach the artwork, so every other field must be passed along or
        // it is lost. The assigned list has one entry per chapter, empty where no picture fits.
        for (std::size_t j = 0; j < chapters.size(); ++j)
            withArt.emplace_back(chapters[j].start(), chapters[j].title(), chapters[j].end(),
                                 chapters[j].url(), assigned[j]);
        chapters = std::move(withArt);
    }
    if (chapters.empty())
        return std::nullopt;
    return ChapterList(std::move(chapters));
}

std::optional<ChapterList> MP4ChapterParser::parseNeroChapters(const MP4Atom& moov,
                                                               const FileReader& reader) const {
    const MP4Atom* udta = moov.child("udta");
    const MP4Atom* chpl = udta ? udta->child("chpl") : nullptr;
    // Eight bytes precede the count byte, so a payload of 8 or fewer has no list.
    if (!chpl || chpl->dataSize() <= 8)
        return std::nullopt;
    Bytes p = readWhole(*chpl, reader);
    BinaryReader r(p);
    r.skip(8);
    int count = r.readUInt8();
    if (count == 0)
        return std::nullopt;
    ChapterList list;
    for (int k = 1; k <= count; ++k) {
        // An entry takes at least 9 bytes, 8 for the start and 1 for the title length. A list cut
        // short keeps the chapters read before the cut.
        if (r.remainingCount() < 9)
            break;
        std::uint64_t start = r.readUInt64();
        std::uint8_t length = r.readUInt8();
        if (length > r.remainingCount())
            break;
        std::string title;
        // An untitled chapter is numbered by its place in the list, starting at 1.
        if (length == 0) {
            title = fmt::format("Chapter {}", k);
        } else {
            // Taken before the read moves the position, so the error points at the title's first
            // byte within the payload.
            std::int64_t at = r.offset();
            Bytes raw = r.readData(length);
            auto decoded = decodeUTF8(raw);
            if (!decoded)
                throw BinaryReaderError::invalidEncoding(at);
            title = std::move(*decoded);
        }
        // Starts count units of 100 ns: 905000000 becomes 90.5 s. The format stores no end time,
        // so none is passed.
        list.append(Chapter(AudioTimestamp::seconds(static_cast<double>(start) / 10'000'000.0), title));
    }
    if (list.isEmpty())
        return std::nullopt;
    return list;
}

// QuickTime chapters come first because they can carry end times, links and pictures. The Nero
// list is read only when that search finds nothing; an exception from it goes to the caller
// instead. Without a "moov" box the result is an empty list.
ChapterList MP4ChapterParser::parseChapters(const std::vector<MP4Atom>& atoms,
                                            const FileReader& reader) const {
    const MP4Atom* moov = findTopLevel(atoms, "moov");
    if (!moov)
        return {};
    if (auto qt = parseQuickTimeChapters(*moov, reader))
        return *qt;
    if (auto nero = parseNeroChapters(*moov, reader))
        return *nero;
    return {};
}

} // namespace DurudEzovoz
