#include "KestruneCore/Services/Tagging/Writers/M4ATagWriter.h"
#include "KestruneCore/Support/ReadOnlyFile.h"

#include <cstring>
#include <span>

#include "DurudEzovoz/MP4/MP4Atom.h"
#include "DurudEzovoz/MP4/MP4MoovBuilder.h"
#include "DurudEzovoz/MP4/MP4Text.h"

namespace KestruneCore {

namespace {

std::uint64_t bigEndian(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

bool isPadding(const std::string& type) {
    return type == "free" || type == "skip" || type == "wide";
}

// A "free" box of `size` bytes (at least its 8-byte header).
std::vector<std::uint8_t> paddingBox(std::uint64_t size) {
    std::vector<std::uint8_t> box(static_cast<std::size_t>(size), 0);
    DurudEzovoz::mp4text::putBE32(box.data(), static_cast<std::uint32_t>(size));
    std::memcpy(box.data() + 4, "free", 4);
    return box;
}

bool isType(const std::uint8_t* header, const char* type) {
    return std::memcmp(header + 4, type, 4) == 0;
}

// A movie box without the padding boxes in it, in its user data and in its metadata box (where
// other taggers leave their room): that room joins the room after the movie box. None when a box
// on the way has a size this does not follow (64-bit, or not adding up).
std::optional<std::vector<std::uint8_t>> withoutInnerPadding(std::span<const std::uint8_t> box) {
    using DurudEzovoz::mp4text::be32;
    if (box.size() < 8 || be32(box.data()) != box.size())
        return std::nullopt;
    std::size_t childrenAt = 8;
    if (isType(box.data(), "meta")) {
        // MP4's metadata box has a version and flags before its children; QuickTime's has none.
        if (box.size() >= 20 && isType(box.data() + 12, "hdlr"))
            childrenAt = 12;
        else if (box.size() < 16 || !isType(box.data() + 8, "hdlr"))
            return std::nullopt;
    }
    std::vector<std::uint8_t> out(box.begin(), box.begin() + static_cast<std::ptrdiff_t>(childrenAt));
    for (std::size_t at = childrenAt; at < box.size();) {
        if (box.size() - at < 8)
            return std::nullopt;
        const std::uint32_t size = be32(box.data() + at);
        if (size < 8 || size > box.size() - at)
            return std::nullopt;
        const auto child = box.subspan(at, size);
        at += size;
        if (isPadding(std::string(reinterpret_cast<const char*>(child.data() + 4), 4)))
            continue;
        if ((isType(box.data(), "moov") && isType(child.data(), "udta")) ||
            (isType(box.data(), "udta") && isType(child.data(), "meta"))) {
            const auto inner = withoutInnerPadding(child);
            if (!inner)
                return std::nullopt;
            out.insert(out.end(), inner->begin(), inner->end());
        } else {
            out.insert(out.end(), child.begin(), child.end());
        }
    }
    DurudEzovoz::mp4text::putBE32(out.data(), static_cast<std::uint32_t>(out.size()));
    return out;
}

} // namespace

std::optional<EngineTagWriter::AroundAudio>
M4ATagWriter::bytesAroundAudio(const DurudEzovoz::AudioFileInfo& info, const std::filesystem::path& url,
                               const AudioSpan& audio) const {
    using namespace DurudEzovoz;
    if (info.chapters.count() > 0)
        return std::nullopt;
    FileReader reader(url);
    const auto atoms = MP4AtomParser().parseAtoms(reader);
    const MP4Atom* ftyp = findTopLevel(atoms, "ftyp");
    const MP4Atom* moov = findTopLevel(atoms, "moov");
    const MP4Atom* mdat = findTopLevel(atoms, "mdat");
    if (!ftyp || ftyp->offset != 0 || !moov || !mdat || mdat->dataOffset != audio.offset ||
        mdat->dataSize() != audio.length || moov->end() > reader.fileSize())
        return std::nullopt;
    for (const auto& a : atoms)
        if (a.type == "mdat" && a.offset != mdat->offset)
            return std::nullopt;

    MP4MoovBuilder builder;
    auto built = builder.rebuildMoov(*moov, reader, info.metadata, info.chapters, true);
    if (!built.chapterSampleData.empty() || !built.artworkSampleData.empty())
        return std::nullopt;
    bool outside = false;
    MP4MoovBuilder::forEachChunkOffset(built.moov, [&](std::uint64_t value, std::size_t, int) {
        outside = outside || value < mdat->dataOffset || value >= mdat->end();
    });
    if (outside)
        return std::nullopt;

    // The room: the movie box and the padding right after it, up to the media data or the end.
    const bool movieFirst = moov->offset < mdat->offset;
    const std::uint64_t limit = movieFirst ? mdat->offset : reader.fileSize();
    std::uint64_t roomEnd = moov->end();
    for (const auto& a : atoms)
        if (a.offset == roomEnd && isPadding(a.type) && a.end() <= limit)
            roomEnd = a.end();
    const std::uint64_t room = roomEnd - moov->offset;
    std::vector<std::uint8_t> movie = withoutInnerPadding(built.moov).value_or(std::move(built.moov));
    const std::uint64_t size = movie.size();
    std::uint64_t padding = 0;
    if (size == room || (size < room && room - size >= 8)) {
        padding = room - size;
    } else {
        padding = kPaddingAfterMovie;
        // The media data moves by the movie's growth when the movie lies before it.
        if (movieFirst)
            movie = builder.adjustChunkOffsets(std::move(movie), static_cast<std::int64_t>(size + padding) -
                                                                     static_cast<std::int64_t>(room));
    }
    if (padding > 0) {
        const auto box = paddingBox(padding);
        movie.insert(movie.end(), box.begin(), box.end());
    }

    const auto bytes = [&](std::uint64_t from, std::uint64_t to) { return reader.read(from, to - from); };
    AroundAudio around;
    const std::uint64_t audioEnd = audio.offset + audio.length;
    if (movieFirst) {
        around.prefix = bytes(0, moov->offset);
        around.prefix.insert(around.prefix.end(), movie.begin(), movie.end());
        const auto rest = bytes(roomEnd, audio.offset);
        around.prefix.insert(around.prefix.end(), rest.begin(), rest.end());
    } else {
        around.prefix = bytes(0, audio.offset);
        around.suffix = bytes(audioEnd, moov->offset);
        around.suffix->insert(around.suffix->end(), movie.begin(), movie.end());
        const auto rest = bytes(roomEnd, reader.fileSize());
        around.suffix->insert(around.suffix->end(), rest.begin(), rest.end());
    }
    return around;
}

std::optional<M4ATagWriter::AtomRange> M4ATagWriter::findTopLevelAtom(std::string_view name,
                                                                      const ReadOnlyFile& file) {
    if (name.size() != 4)
        return std::nullopt;
    const std::uint64_t count = file.size();
    std::uint64_t offset = 0;
    while (count >= 8 && offset <= count - 8) {
        std::uint8_t h[16] = {};
        if (!file.readAt(offset, h, 8))
            return std::nullopt;
        const std::uint64_t size32 = bigEndian(h, 4);
        std::uint64_t atomSize = 0;
        std::uint64_t header = 8;
        if (size32 == 0) {
            atomSize = count - offset;
        } else if (size32 == 1) {
            if (count - offset < 16 || !file.readAt(offset + 8, h + 8, 8))
                return std::nullopt;
            atomSize = bigEndian(h + 8, 8);
            header = 16;
            if (atomSize < 16)
                return std::nullopt;
        } else {
            if (size32 < 8)
                return std::nullopt;
            atomSize = size32;
        }
        // Compared as what is left, so that no size, however large, overflows.
        if (atomSize > count - offset)
            return std::nullopt;
        if (std::memcmp(h + 4, name.data(), 4) == 0) {
            if (atomSize <= header)
                return std::nullopt;
            return AtomRange{offset + header, atomSize - header};
        }
        offset += atomSize;
    }
    return std::nullopt;
}

AudioSpan M4ATagWriter::locate(const ReadOnlyFile& file) {
    const auto mdat = findTopLevelAtom("mdat", file);
    if (!mdat)
        throw TagWriterError::parseFailure("m4a", "no audio data (mdat) found");
    return {mdat->payloadOffset, mdat->payloadLength};
}

} // namespace KestruneCore
