/*
 * Puts metadata and chapters into an MP4 file, either by overwriting the movie box in place or by
 * rebuilding the whole file. Both ways parse the top-level atoms, pick ftyp, moov and mdat with
 * analyzeLayout, and let MP4MoovBuilder produce the new movie box. modify tries the in-place plan
 * when it has a journal and otherwise falls back to writeFile, which write and stripMetadata
 * share. Order matters in a rebuild: chunk offsets are checked against the old file, then shifted
 * by the distance the media data moves, and only then are the chapter tracks' entries patched with
 * their final positions.
 */
#include "DurudEzovoz/MP4/MP4Writer.h"

#include <cstring>
#include <set>
#include <span>

#include "DurudEzovoz/MP4/MP4ChapterParser.h"
#include "DurudEzovoz/MP4/MP4MoovBuilder.h"
#include "DurudEzovoz/MP4/MP4Text.h"
#include "DurudEzovoz/Streaming/FileWriter.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/TagWriteJournal.h"

namespace DurudEzovoz {

using namespace mp4text;

namespace {

bool isPadding(const std::string& type) {
    return type == "free" || type == "skip" || type == "wide";
}

// A "free" box of `size` bytes (at least its 8-byte header).
Bytes paddingBox(std::uint64_t size) {
    // The two header writes touch eight bytes, so a smaller size would run past the vector.
    // Callers pass kPaddingAfterMovie or a gap already known to be at least 8.
    Bytes box(static_cast<std::size_t>(size), 0);
    putBE32(box.data(), static_cast<std::uint32_t>(size));
    std::memcpy(box.data() + 4, "free", 4);
    return box;
}

// `header` points at the start of a box, where four size bytes precede the type, so eight bytes
// must be readable.
bool isType(const std::uint8_t* header, const char* type) {
    return std::memcmp(header + 4, type, 4) == 0;
}

// Walks a movie box down to its metadata box, appending it to `out` (when given) without the
// padding boxes in it, in its user data and in its metadata box (where other taggers leave their
// room), and telling whether there were any. False when a box on the way has a size this does not
// follow (64-bit, or not adding up).
bool dropInnerPadding(std::span<const std::uint8_t> box, Bytes* out, bool& found) {
    // Requiring the 32-bit size to equal the span also refuses the special values 0 (to the end of
    // the file) and 1 (64-bit size), which can never match a span of eight bytes or more.
    if (box.size() < 8 || be32(box.data()) != box.size())
        return false;
    std::size_t childrenAt = 8;
    // The first child should be "hdlr", and its place tells the two forms apart. With version and
    // flags it starts at 12 and its type ends at byte 20; without them it starts at 8 and its type
    // ends at byte 16, hence the two length checks.
    if (isType(box.data(), "meta")) {
        // MP4's metadata box has a version and flags before its children; QuickTime's has none.
        if (box.size() >= 20 && isType(box.data() + 12, "hdlr"))
            childrenAt = 12;
        else if (box.size() < 16 || !isType(box.data() + 8, "hdlr"))
            return false;
    }
    // Remembers where this box begins in `out`, since its final size is known only after the
    // children have been filtered.
    const std::size_t start = out ? out->size() : 0;
    if (out)
        out->insert(out->end(), box.begin(), box.begin() + static_cast<std::ptrdiff_t>(childrenAt));
    for (std::size_t at = childrenAt; at < box.size();) {
        if (box.size() - at < 8)
            return false;
        const std::uint32_t size = be32(box.data() + at);
        // A size below 8 could stop the walk from advancing, and one beyond the rest of the box
        // would make the subspan invalid.
        if (size < 8 || size > box.size() - at)
            return false;
        const auto child = box.subspan(at, size);
        at += size;
        if (isPadding(std::string(reinterpret_cast<const char*>(child.data() + 4), 4))) {
            found = true;
            continue;
        }
        // Only the path moov, udta, meta is descended. Other children are copied whole, so padding
        // inside a track, for example, stays where it is.
        if ((isType(box.data(), "moov") && isType(child.data(), "udta")) ||
            (isType(box.data(), "udta") && isType(child.data(), "meta"))) {
            if (!dropInnerPadding(child, out, found))
                return false;
        } else if (out) {
            out->insert(out->end(), child.begin(), child.end());
        }
    }
    // A nested box has patched its own size by the time its parent gets here. A 100-byte user data
    // box that loses a 20-byte "free" child ends up with the size 80.
    if (out)
        putBE32(out->data() + start, static_cast<std::uint32_t>(out->size() - start));
    return true;
}

// The movie box without the padding inside it, which joins the room after the box; none when it
// has none (or sizes this does not follow), and the box stays as it is.
std::optional<Bytes> withoutInnerPadding(std::span<const std::uint8_t> box) {
    // The first pass writes nothing and only validates and searches. The second walks the same
    // bytes through the same checks, so its result needs no test.
    bool found = false;
    if (!dropInnerPadding(box, nullptr, found) || !found)
        return std::nullopt;
    Bytes out;
    out.reserve(box.size());
    dropInnerPadding(box, &out, found);
    return out;
}

// Top-level boxes that a rewrite may leave behind: padding, the old movie box and media data
// that no kept track uses (checked separately).
bool droppable(const std::string& type) {
    return type == "free" || type == "skip" || type == "wide" || type == "moov" || type == "mdat";
}

// Runs before anything is written and throws if the rebuild would lose a top-level box. Boxes
// between ftyp and the first of moov and mdat are copied; one found elsewhere must be droppable.
void checkRewritable(const std::vector<MP4Atom>& atoms, const MP4Writer::FileLayout& layout,
                     const FileReader& reader) {
    if (layout.ftyp.offset != 0)
        throw MP4Error::writeFailed("unsupported layout: data before the ftyp atom");
    if (layout.mdat.end() > reader.fileSize() || layout.moov.end() > reader.fileSize())
        throw MP4Error::truncatedData(
            static_cast<std::int64_t>(std::max(layout.mdat.end(), layout.moov.end())),
            static_cast<std::int64_t>(reader.fileSize()));
    const std::uint64_t keptEnd = layout.moovBeforeMdat ? layout.moov.offset : layout.mdat.offset;
    for (const auto& a : atoms) {
        // This condition has to stay the same as the one in the copy loop of writeFile, or a box
        // could pass here and still be left out of the new file.
        bool copied =
            a.offset >= layout.ftyp.end() && a.offset < keptEnd && a.type != "moov" && a.type != "mdat";
        if (a.offset == layout.ftyp.offset || a.offset == layout.mdat.offset ||
            a.offset == layout.moov.offset)
            continue;
        if (!copied && !droppable(a.type))
            throw MP4Error::writeFailed("unsupported layout: top-level \"" + a.type + "\" box would be lost");
    }
}

// Every kept track must read its media from the one media data box that is copied.
void checkChunkOffsets(const MP4MoovBuilder::MoovBuildResult& built, const MP4Writer::FileLayout& layout) {
    // The chapter tracks' entries are skipped by their position in the movie box, because
    // writeFile fills them in later. The other values still refer to the old file, so this check
    // has to run before the offsets are shifted.
    std::set<std::size_t> chapterSlots;
    for (auto p : built.textTrackStcoOffsets)
        chapterSlots.insert(static_cast<std::size_t>(p));
    for (auto p : built.videoTrackStcoOffsets)
        chapterSlots.insert(static_cast<std::size_t>(p));
    MP4MoovBuilder::forEachChunkOffset(built.moov, [&](std::uint64_t value, std::size_t pos, int) {
        if (chapterSlots.count(pos))
            return;
        if (value < layout.mdat.dataOffset || value >= layout.mdat.end())
            throw MP4Error::writeFailed(
                "unsupported layout: a track reads media outside the main media data box");
    });
}

// Turns sample sizes into absolute file positions by a running sum: sizes 10 and 20 from position
// 1000 give 1000 and 1010. Positions are 32-bit, so larger ones throw.
std::vector<std::uint32_t> sampleOffsets(const std::vector<std::uint32_t>& sizes, std::uint64_t start) {
    std::vector<std::uint32_t> out;
    std::uint64_t at = start;
    for (auto s : sizes) {
        if (at > 0xFFFFFFFFull)
            throw MP4Error::writeFailed("chapter data would lie beyond 4 GiB");
        out.push_back(static_cast<std::uint32_t>(at));
        at += s;
    }
    // The loop tests only where each sample starts; this tests where the last one ends.
    if (at > 0xFFFFFFFFull)
        throw MP4Error::writeFailed("chapter data would lie beyond 4 GiB");
    return out;
}

// Rebuilds the file around its old media data. A null `givenChapters` means that the chapters are
// read from the file itself, while a pointer to an empty list counts as given. The reader stays
// open until the end because writeBody copies from the old file.
void writeFile(const std::filesystem::path& file, const AudioMetadata& metadata,
               const ChapterList* givenChapters, bool carry) {
    FileReader reader(file);
    CloseOnExit guard{reader};
    auto atoms = MP4AtomParser().parseAtoms(reader);
    auto layout = MP4Writer::analyzeLayout(atoms);
    checkRewritable(atoms, layout, reader);
    ChapterList chapters = givenChapters ? *givenChapters : MP4ChapterParser().parseChapters(atoms, reader);

    MP4MoovBuilder builder;
    auto built = builder.rebuildMoov(layout.moov, reader, metadata, chapters, carry);
    checkChunkOffsets(built, layout);

    // A media data box whose size field reads "to the end of the file" gets its resolved size:
    // chapter data or the movie box may now follow it.
    Bytes mdatHeader = reader.read(layout.mdat.offset, 8);
    const bool openEnded = be32(mdatHeader.data()) == 0;
    // The resolved size has to go into the same 32-bit field, as the header is not widened.
    if (openEnded && layout.mdat.size > 0xFFFFFFFFull)
        throw MP4Error::writeFailed("open-ended media data box beyond 4 GiB");

    Bytes moov = std::move(built.moov);
    const Bytes& text = built.chapterSampleData;
    const Bytes& art = built.artworkSampleData;
    const bool chapterMdat = !text.empty() || !art.empty();
    std::int64_t delta = 0;
    // Room after the movie box, so that the next write fits in place.
    const Bytes padding = paddingBox(MP4Writer::kPaddingAfterMovie);
    // The new movie box and its padding take the place of everything from the old movie box up to
    // the media data. With the movie at 32, the media data at 5032 and a new movie of 4000 bytes,
    // delta is 4000 + 2048 - 5000 = 1048. With the media data first, it keeps its place and delta
    // stays 0.
    if (layout.moovBeforeMdat)
        delta = static_cast<std::int64_t>(moov.size() + padding.size()) -
                static_cast<std::int64_t>(layout.mdat.offset - layout.moov.offset);
    // Comes before the patches below, whose values are already positions in the new file.
    moov = builder.adjustChunkOffsets(std::move(moov), delta);
    if (chapterMdat) {
        // The chapter samples get a media data box of their own right behind the main one, and the
        // 8 skips its header. If the main box ends at 10000 and delta is 1048, the first sample
        // lies at 11056.
        std::uint64_t start =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(layout.mdat.end()) + delta) + 8;
        if (!text.empty())
            builder.patchStcoEntries(moov, sampleOffsets(built.textSampleSizes, start),
                                     built.textTrackStcoOffsets);
        // Pictures follow all of the text in the same box, so their positions begin after the
        // text's full length.
        if (!art.empty())
            builder.patchStcoEntries(moov, sampleOffsets(built.artworkSampleSizes, start + text.size()),
                                     built.videoTrackStcoOffsets);
        if (8 + text.size() + art.size() > 0xFFFFFFFFull)
            throw MP4Error::writeFailed("chapter data exceeds 4 GiB");
    }

    // Writes the new file front to back in the order that delta and `start` assume. Adding,
    // dropping or resizing a box here without changing that arithmetic would leave the chunk
    // offsets pointing at the wrong bytes.
    auto writeBody = [&](int fd) {
        FileWriter w = FileWriter::adopt(fd, file);
        auto copyBox = [&](const MP4Atom& a) {
            w.copyChunked(reader, a.offset, a.size, StreamingConstants::defaultBufferSize);
        };
        auto copyMdat = [&]() {
            if (!openEnded) {
                copyBox(layout.mdat);
                return;
            }
            // Only the size field changes and the header keeps its 8 bytes, so the media payload
            // does not shift.
            Bytes header = mdatHeader;
            putBE32(header.data(), static_cast<std::uint32_t>(layout.mdat.size));
            w.write(header);
            w.copyChunked(reader, layout.mdat.dataOffset, layout.mdat.dataSize(),
                          StreamingConstants::defaultBufferSize);
        };
        auto writeChapterMdat = [&]() {
            if (!chapterMdat)
                return;
            Bytes header(8);
            putBE32(header.data(), static_cast<std::uint32_t>(8 + text.size() + art.size()));
            header[4] = 'm', header[5] = 'd', header[6] = 'a', header[7] = 't';
            w.write(header);
            w.write(text);
            if (!art.empty())
                w.write(art);
        };
        copyBox(layout.ftyp);
        const std::uint64_t keptEnd = layout.moovBeforeMdat ? layout.moov.offset : layout.mdat.offset;
        for (const auto& a : atoms)
            if (a.offset >= layout.ftyp.end() && a.offset < keptEnd && a.type != "moov" && a.type != "mdat")
                copyBox(a);
        if (layout.moovBeforeMdat) {
            w.write(moov);
            w.write(padding);
            copyMdat();
            writeChapterMdat();
        } else {
            copyMdat();
            writeChapterMdat();
            w.write(moov);
            w.write(padding);
        }
    };

    try {
        // Only FileOpError is translated here; an MP4Error or a reader error raised inside
        // writeBody is not caught by this handler.
        KestruneSupport::replaceFile(file, writeBody);
    } catch (const KestruneSupport::FileOpError& e) {
        throw MP4Error::writeFailed("Failed to replace " + file.filename().string() + ": " + e.what());
    }
}

} // namespace

// Checks ftyp, moov and mdat in that order, so a file lacking several of them reports the first.
// The result holds the atoms by value and compares offsets to tell which of movie and media data
// comes first.
MP4Writer::FileLayout MP4Writer::analyzeLayout(const std::vector<MP4Atom>& atoms) {
    const MP4Atom* ftyp = findTopLevel(atoms, "ftyp");
    if (!ftyp)
        throw MP4Error::invalidFile("Missing ftyp atom.");
    const MP4Atom* moov = findTopLevel(atoms, "moov");
    if (!moov)
        throw MP4Error::atomNotFound("moov");
    const MP4Atom* mdat = findTopLevel(atoms, "mdat");
    if (!mdat)
        throw MP4Error::atomNotFound("mdat");
    return FileLayout{*moov, *mdat, *ftyp, moov->offset < mdat->offset};
}

void MP4Writer::write(const AudioFileInfo& info, const std::filesystem::path& file) const {
    writeFile(file, info.metadata, &info.chapters, true);
}

// Without a journal this is a plain rebuild. A plan that does not fit is discarded and write
// starts afresh, but a failed in-place write throws instead of going on to the rebuild.
void MP4Writer::modify(const AudioFileInfo& info, const std::filesystem::path& file,
                       KestruneSupport::TagWriteJournal* journal) const {
    if (journal) {
        if (auto plan = planModify(info, file); plan && plan->fits()) {
            try {
                journal->writeInPlace(file, plan->offset, plan->movie);
            } catch (const KestruneSupport::FileOpError& e) {
                throw MP4Error::writeFailed("Failed to write " + file.filename().string() + ": " + e.what());
            }
            return;
        }
    }
    write(info, file);
}

// Returns nothing where a rebuild is needed, but still throws when analyzeLayout misses a required
// atom. It only reads the file; the reader is closed on return, before modify writes.
std::optional<MP4Writer::Plan> MP4Writer::planModify(const AudioFileInfo& info,
                                                     const std::filesystem::path& file) const {
    FileReader reader(file);
    CloseOnExit guard{reader};
    const auto atoms = MP4AtomParser().parseAtoms(reader);
    const FileLayout layout = analyzeLayout(atoms);
    const MP4Atom& moov = layout.moov;
    const MP4Atom& mdat = layout.mdat;
    if (layout.ftyp.offset != 0 || moov.end() > reader.fileSize() || mdat.end() > reader.fileSize())
        return std::nullopt;
    for (const auto& a : atoms)
        if (a.type == "mdat" && a.offset != mdat.offset)
            return std::nullopt;

    MP4MoovBuilder builder;
    auto built = builder.rebuildMoov(moov, reader, info.metadata, info.chapters, true);
    if (!built.chapterSampleData.empty() || !built.artworkSampleData.empty())
        return std::nullopt;
    bool outside = false;
    // Tested before any shift, while the values still refer to the old file.
    MP4MoovBuilder::forEachChunkOffset(built.moov, [&](std::uint64_t value, std::size_t, int) {
        outside = outside || value < mdat.dataOffset || value >= mdat.end();
    });
    if (outside)
        return std::nullopt;

    // The room: the movie box and the padding right after it, up to the media data or the end.
    const std::uint64_t limit = layout.moovBeforeMdat ? mdat.offset : reader.fileSize();
    std::uint64_t roomEnd = moov.end();
    // One pass joins several padding boxes because each match moves roomEnd on, which relies on
    // the atoms being in file order. A movie ending at 5000, followed by padding up to 5100 and
    // again up to 5200, gives 5200.
    for (const auto& a : atoms)
        if (a.offset == roomEnd && isPadding(a.type) && a.end() <= limit)
            roomEnd = a.end();
    Plan plan;
    plan.offset = moov.offset;
    plan.replaces = roomEnd - moov.offset;
    // The built box is moved from only if value_or finds no filtered copy, so the cast in the
    // argument does not disturb the call before it.
    plan.movie = withoutInnerPadding(built.moov).value_or(std::move(built.moov));
    const std::uint64_t size = plan.movie.size();
    std::uint64_t padding = 0;
    // A gap of 1 to 7 bytes cannot hold a padding header and counts as not fitting. In a room of
    // 5000, a movie of 4990 gets 10 bytes of padding, whereas one of 4995 takes the other branch
    // and grows to 7043.
    if (size == plan.replaces || (size < plan.replaces && plan.replaces - size >= 8)) {
        padding = plan.replaces - size;
    } else {
        padding = kPaddingAfterMovie;
        // The media data moves by the movie's growth when the movie lies before it.
        if (layout.moovBeforeMdat)
            plan.movie = builder.adjustChunkOffsets(std::move(plan.movie),
                                                    static_cast<std::int64_t>(size + padding) -
                                                        static_cast<std::int64_t>(plan.replaces));
    }
    // In the fitting case this brings the movie to exactly `replaces` bytes, which is what fits()
    // tests.
    if (padding > 0) {
        const Bytes box = paddingBox(padding);
        plan.movie.insert(plan.movie.end(), box.begin(), box.end());
    }
    return plan;
}

// Passes empty metadata and null chapters, so writeFile reads the chapters back from the file and
// keeps them. This always rebuilds, whatever room there is.
void MP4Writer::stripMetadata(const std::filesystem::path& file) const {
    writeFile(file, AudioMetadata(), nullptr, false);
}

} // namespace DurudEzovoz
