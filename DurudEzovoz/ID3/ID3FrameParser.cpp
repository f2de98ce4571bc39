/*
 * Reads stored ID3v2.3 and 2.4 frames and turns each into a typed value. A frame passes through
 * two stages: readStoredFrame cuts the header and a view of the body out of the reader, then
 * decodeFrame undoes unsynchronisation, grouping and compression and hands the plain body to
 * parseFrameContent, which picks a reader by frame id. Chapters and tables of contents lead back
 * through parseSubframes into the same path, one depth level further down. The two entry points
 * differ in what a bad body does: parseFrame lets the exception out, readFrame returns the frame
 * as an Unknown. A StoredFrame views the reader's data, so that data must outlive it.
 */
#include "DurudEzovoz/ID3/ID3FrameParser.h"

#include <zlib.h>

#include <algorithm>

#include "DurudEzovoz/ID3/ID3Error.h"

namespace DurudEzovoz {

using namespace ID3Frames;

Bytes removeUnsynchronization(ByteView data) {
    Bytes out;
    out.reserve(data.size());
    // The test looks at the input, not at what was written so far, so one 00 is dropped per FF: FF
    // 00 00 becomes FF 00, because the second 00 follows a 00. A 00 at the very start stays.
    for (std::size_t i = 0; i < data.size(); ++i)
        if (!(i > 0 && data[i] == 0x00 && data[i - 1] == 0xFF))
            out.push_back(data[i]);
    return out;
}

namespace {

// An empty view passes, so callers hand in exactly four bytes.
bool isValidFrameID(ByteView id) {
    return std::all_of(id.begin(), id.end(),
                       [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// An id belongs here when its body is an encoding byte followed by one text. A known id in neither
// this list, the URL list nor the switch of parseFrameContent is carried as an Unknown.
bool isTextFrameID(ID3FrameID id) {
    switch (id) {
    case ID3FrameID::title:
    case ID3FrameID::artist:
    case ID3FrameID::album:
    case ID3FrameID::genre:
    case ID3FrameID::trackNumber:
    case ID3FrameID::yearV23:
    case ID3FrameID::recordingDate:
    case ID3FrameID::albumArtist:
    case ID3FrameID::composer:
    case ID3FrameID::publisher:
    case ID3FrameID::copyright:
    case ID3FrameID::encodedBy:
    case ID3FrameID::length:
    case ID3FrameID::bpm:
    case ID3FrameID::musicalKey:
    case ID3FrameID::language:
    case ID3FrameID::discNumber:
    case ID3FrameID::isrc:
        return true;
    default:
        return false;
    }
}

bool isURLFrameID(ID3FrameID id) {
    switch (id) {
    case ID3FrameID::artistURL:
    case ID3FrameID::audioSourceURL:
    case ID3FrameID::audioFileURL:
    case ID3FrameID::publisherURL:
    case ID3FrameID::commercialURL:
        return true;
    default:
        return false;
    }
}

// Consumes one byte, so it must run before the texts that depend on the encoding.
ID3TextEncoding readEncoding(BinaryReader& r) {
    std::uint8_t b = r.readUInt8();
    auto e = id3TextEncodingFromRawValue(b);
    if (!e)
        throw ID3Error::invalidEncoding(b);
    return *e;
}

// A text in the frame's encoding up to its terminator. A UTF-16 text without its 00 00 unit runs to
// the last complete unit, as writers that drop the final terminator expect.
std::string readTerminated(BinaryReader& r, ID3TextEncoding e) {
    if (nullTerminatorSize(e) == 1) {
        Bytes b = r.readNullTerminatedData();
        return decode(e, b);
    }
    ByteView all = r.data();
    auto start = static_cast<std::size_t>(r.offset());
    std::size_t pos = start;
    // Steps in whole UTF-16 units from the start of the text, so zeros from two neighbouring units
    // do not count as a terminator: in 41 00 00 42 the middle pair is 00 00 but is not aligned,
    // and the search goes on.
    while (pos + 1 < all.size()) {
        if (all[pos] == 0 && all[pos + 1] == 0) {
            std::string s = decode(e, all.subspan(start, pos - start));
            r.seek(static_cast<std::int64_t>(pos + 2));
            return s;
        }
        pos += 2;
    }
    // Rounds down to whole units: with 7 bytes left, 6 are decoded and the odd one stays unread in
    // the reader.
    std::size_t units = (all.size() - start) / 2 * 2;
    std::string s = decode(e, all.subspan(start, units));
    r.seek(static_cast<std::int64_t>(start + units));
    return s;
}

// The rest of the body, without one final terminator.
std::string readFinal(BinaryReader& r, ID3TextEncoding e) {
    // Takes everything left, so this must be the last read of a body. At most one terminator goes;
    // zeros before it are passed on to the decoder.
    ByteView rest = r.readView(r.remainingCount());
    std::size_t t = nullTerminatorSize(e);
    if (rest.size() >= t && rest[rest.size() - 1] == 0 && (t == 1 || rest[rest.size() - 2] == 0))
        rest = rest.first(rest.size() - t);
    return decode(e, rest);
}

// The URL is Latin-1 whatever encoding byte the frame carries, and all trailing zeros are cut, not
// just one.
std::string readLatin1URL(BinaryReader& r) {
    ByteView rest = r.readView(r.remainingCount());
    while (!rest.empty() && rest.back() == 0)
        rest = rest.first(rest.size() - 1);
    return decode(ID3TextEncoding::latin1, rest);
}

std::string readLanguage(BinaryReader& r) {
    return r.readLatin1String(3);
}

// Reads a big-endian number of any length: 00 00 01 02 gives 258 and no bytes give 0. Beyond eight
// bytes the highest ones are shifted out.
std::uint64_t foldCounter(ByteView bytes) {
    std::uint64_t v = 0;
    for (std::uint8_t b : bytes)
        v = (v << 8) | b;
    return v;
}

void requireSize(const std::string& id, ByteView data, std::size_t minimum, const char* reason) {
    if (data.size() < minimum)
        throw ID3Error::invalidFrame(id, reason);
}

// Inflates one zlib stream in chunks. The size is checked before each chunk is appended, so the
// output does not grow past `limit` however far a small input expands. Every throw after a
// successful inflateInit is preceded by inflateEnd, since z_stream does not free its own state.
Bytes inflateBody(const std::string& id, ByteView compressed, std::uint64_t limit) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        throw ID3Error::invalidFrame(id, "Cannot decompress frame data");
    Bytes out;
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    std::uint8_t chunk[16384];
    while (rc != Z_STREAM_END) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        // Z_BUF_ERROR, which zlib returns when it can make no progress, fails here too, so a
        // stream that ends early cannot keep the loop running.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            throw ID3Error::invalidFrame(id, "Compressed frame data is damaged");
        }
        std::size_t produced = sizeof chunk - z.avail_out;
        if (out.size() + produced > limit) {
            inflateEnd(&z);
            throw ID3Error::invalidFrame(id, "Decompressed frame data exceeds the file size");
        }
        out.insert(out.end(), chunk, chunk + produced);
        if (rc == Z_OK && produced == 0 && z.avail_in == 0) {
            inflateEnd(&z);
            throw ID3Error::invalidFrame(id, "Compressed frame data is truncated");
        }
    }
    inflateEnd(&z);
    return out;
}

// Each reader below takes a frame body whose id names its kind: `r` reads `data`, the whole body.

UserDefinedText readUserDefinedText(const std::string& id, ByteView data, BinaryReader& r) {
    requireSize(id, data, 1, "Empty frame data.");
    auto e = readEncoding(r);
    UserDefinedText f;
    f.description = readTerminated(r, e);
    f.value = readFinal(r, e);
    return f;
}

UserDefinedURL readUserDefinedURL(const std::string& id, ByteView data, BinaryReader& r) {
    requireSize(id, data, 1, "Empty frame data.");
    auto e = readEncoding(r);
    UserDefinedURL f;
    f.description = readTerminated(r, e);
    f.url = readLatin1URL(r);
    return f;
}

// A comment and unsynchronised lyrics share their layout.
ID3Frame readCommentOrLyrics(ID3FrameID kind, const std::string& id, ByteView data, BinaryReader& r) {
    // One encoding byte and three language bytes; both texts may be empty.
    requireSize(id, data, 4, "Frame too short.");
    auto e = readEncoding(r);
    std::string language = readLanguage(r);
    std::string description = readTerminated(r, e);
    std::string text = readFinal(r, e);
    if (kind == ID3FrameID::comment)
        return Comment{language, description, text};
    return UnsyncLyrics{language, description, text};
}

// The encoding byte governs the description alone; the MIME type is read as Latin-1. What follows
// the description is the picture, taken byte for byte.
AttachedPicture readAttachedPicture(const std::string& id, ByteView data, BinaryReader& r) {
    requireSize(id, data, 4, "Frame too short.");
    auto e = readEncoding(r);
    AttachedPicture f;
    f.mimeType = r.readNullTerminatedLatin1String();
    f.pictureType = r.readUInt8();
    f.description = readTerminated(r, e);
    f.data = r.readData(r.remainingCount());
    return f;
}

SyncLyrics readSyncLyrics(const std::string& id, ByteView data, BinaryReader& r) {
    // Six bytes are the fixed part: encoding, three for the language, time-stamp format and
    // content type.
    requireSize(id, data, 6, "Frame too short.");
    auto e = readEncoding(r);
    SyncLyrics f;
    f.language = readLanguage(r);
    r.readUInt8(); // time-stamp format
    f.contentType = r.readUInt8();
    f.description = readTerminated(r, e);
    while (r.hasRemaining()) {
        std::string text = readTerminated(r, e);
        // Each event is a text followed by a four-byte time. A last text without its full time is
        // dropped, and the events before it are kept.
        if (r.remainingCount() < 4)
            break;
        f.events.push_back(SyncLyricEvent{std::move(text), r.readUInt32()});
    }
    return f;
}

// `subframes(r)` reads the frames the chapter holds, one level deeper than `depth`.
template <class Subframes>
Chapter readChapter(const std::string& id, ByteView data, BinaryReader& r, int depth,
                    const Subframes& subframes) {
    // The least a chapter can hold: the null of an empty element ID plus four 4-byte numbers, 1 +
    // 16 = 17.
    requireSize(id, data, 17, "Frame too short.");
    // A top-level frame has depth 0, so depths 0 to 63 are accepted. The check comes before the
    // subframes are read, which bounds the recursion on crafted or damaged nesting.
    if (depth >= ID3FrameParser::kMaxNestingDepth)
        throw ID3Error::invalidFrame(id, "Chapters nest too deeply");
    Chapter f;
    f.elementID = r.readNullTerminatedLatin1String();
    f.startTime = r.readUInt32();
    f.endTime = r.readUInt32();
    // Steps over the start and end byte offsets; the chapter keeps its times only.
    r.skip(8);
    f.subframes = subframes(r);
    return f;
}

// `subframes(r)` reads the frames the table holds, one level deeper than `depth`.
template <class Subframes>
TableOfContents readTableOfContents(const std::string& id, ByteView data, BinaryReader& r, int depth,
                                    const Subframes& subframes) {
    requireSize(id, data, 4, "Frame too short.");
    if (depth >= ID3FrameParser::kMaxNestingDepth)
        throw ID3Error::invalidFrame(id, "Tables of contents nest too deeply");
    TableOfContents f;
    f.elementID = r.readNullTerminatedLatin1String();
    std::uint8_t flags = r.readUInt8();
    f.isTopLevel = flags & 0x02;
    f.isOrdered = flags & 0x01;
    std::uint8_t count = r.readUInt8();
    // Each child ID ends at its own null, and all of them must be consumed for the reader to stand
    // at the first subframe.
    for (int i = 0; i < count; ++i)
        f.childElementIDs.push_back(r.readNullTerminatedLatin1String());
    f.subframes = subframes(r);
    return f;
}

PrivateData readPrivateData(BinaryReader& r) {
    PrivateData f;
    f.owner = r.readNullTerminatedLatin1String();
    f.data = r.readData(r.remainingCount());
    return f;
}

UniqueFileID readUniqueFileID(BinaryReader& r) {
    UniqueFileID f;
    f.owner = r.readNullTerminatedLatin1String();
    f.identifier = r.readData(r.remainingCount());
    return f;
}

Popularimeter readPopularimeter(const std::string& id, ByteView data, BinaryReader& r) {
    // The null of an empty email plus the rating. The counter may be missing, in which case the
    // play count is 0.
    requireSize(id, data, 2, "Frame too short.");
    Popularimeter f;
    f.email = r.readNullTerminatedLatin1String();
    f.rating = r.readUInt8();
    f.playCount = foldCounter(r.readView(r.remainingCount()));
    return f;
}

} // namespace

// Hops from header to header without decoding any body. It lets a caller test both readings of the
// sizes in a 2.4 tag. A `start` at or past the end gives true.
bool frameSizesLineUp(ByteView body, std::size_t start, bool syncsafe) {
    std::size_t p = start;
    while (p + 10 <= body.size()) {
        if (body[p] == 0)
            return true; // padding
        if (!isValidFrameID(body.subspan(p, 4)))
            return false;
        const std::uint8_t* s = body.data() + p + 4;
        if (syncsafe && ((s[0] | s[1] | s[2] | s[3]) & 0x80))
            return false;
        // The two readings differ once a size passes 127: 00 00 02 01 is 2 * 128 + 1 = 257
        // sync-safe and 2 * 256 + 1 = 513 as a plain integer.
        std::uint64_t size = syncsafe ? (std::uint64_t(s[0]) << 21) | (std::uint64_t(s[1]) << 14) |
                                            (std::uint64_t(s[2]) << 7) | s[3]
                                      : (std::uint64_t(s[0]) << 24) | (std::uint64_t(s[1]) << 16) |
                                            (std::uint64_t(s[2]) << 8) | s[3];
        // The loop condition guarantees ten bytes from `p`, so the subtraction cannot wrap, and a
        // huge size is refused before it is added to `p`.
        if (size > body.size() - p - 10)
            return false;
        p += 10 + size;
    }
    // Fewer than ten bytes are left, too few for a header, so they count as padding only if all
    // are zero.
    for (; p < body.size(); ++p)
        if (body[p] != 0)
            return false;
    return true;
}

std::optional<ID3FrameParser::StoredFrame> ID3FrameParser::readStoredFrame(BinaryReader& r) const {
    // Nothing is consumed in this case, whereas an invalid id below has already moved the reader
    // by four bytes.
    if (r.remainingCount() < 10 || r.peekUInt8() == 0)
        return std::nullopt;
    ByteView idBytes = r.readView(4);
    if (!isValidFrameID(idBytes))
        return std::nullopt;
    StoredFrame frame;
    frame.id.assign(idBytes.begin(), idBytes.end());
    // Version 2.3 sizes are plain integers; 2.4 sizes are sync-safe unless the parser was told
    // otherwise.
    std::uint32_t size =
        version_ == ID3Version::v2_4 && !plainSizes_ ? r.readSyncsafeUInt32() : r.readUInt32();
    frame.flags = r.readUInt16();
    // Checked before the body is taken. Reading on would be pointless here, since without a sound
    // size the next header cannot be found.
    if (r.remainingCount() < static_cast<std::int64_t>(size))
        throw ID3Error::truncatedData(size, r.remainingCount());
    frame.stored = r.readView(size);
    return frame;
}

// Nothing is caught here, so one damaged subframe fails the chapter around it; under readFrame
// that whole chapter then comes back as an Unknown.
std::optional<ID3Frame> ID3FrameParser::parseFrame(BinaryReader& r, int depth) const {
    auto stored = readStoredFrame(r);
    if (!stored)
        return std::nullopt;
    return decodeFrame(*stored, depth);
}

std::optional<ID3Frame> ID3FrameParser::readFrame(BinaryReader& r) const {
    // Stays outside the try block so that a damaged extent still reaches the caller.
    auto stored = readStoredFrame(r);
    if (!stored)
        return std::nullopt;
    // The reader already stands behind the body, so whatever fails in decoding, the next call
    // begins at the next header.
    try {
        return decodeFrame(*stored, 0);
    } catch (const ID3Error&) {
    } catch (const BinaryReaderError&) {
    }
    // The frame's extent is sound, only its body is not: it stays as it was written, and in a 2.4
    // tag unsynchronised as a whole it says so itself, since the new tag will not be.
    const bool v24 = version_ == ID3Version::v2_4;
    const std::uint16_t flags = stored->flags | (v24 && tagUnsynchronised_ ? 0x0002 : 0);
    return ID3Frame(
        Unknown{stored->id, Bytes(stored->stored.begin(), stored->stored.end()), flags, version_});
}

ID3Frame ID3FrameParser::decodeFrame(const StoredFrame& raw, int depth) const {
    const std::string& id = raw.id;
    const std::uint16_t flags = raw.flags;
    const ByteView stored = raw.stored;
    const bool v24 = version_ == ID3Version::v2_4;
    // The flag bits moved between versions: 0x0040 means encrypted in 2.3 but grouped in 2.4, so
    // each test has to choose by version.
    const bool encrypted = v24 ? (flags & 0x0004) : (flags & 0x0040);
    if (encrypted) {
        // Nobody can read it without the key: carry it exactly as stored.
        return ID3Frame(Unknown{id, Bytes(stored.begin(), stored.end()), flags, version_});
    }
    const bool unsynchronised = v24 && ((flags & 0x0002) || tagUnsynchronised_);
    const bool compressed = v24 ? (flags & 0x0008) : (flags & 0x0080);
    const bool grouped = v24 ? (flags & 0x0040) : (flags & 0x0020);
    // In 2.3 the four size bytes come with compression; 2.4 has a flag of its own for them.
    const bool hasDataLength = v24 ? (flags & 0x0001) : compressed;

    // Holds the bytes once they differ from the stored ones. `body` views either `stored` or this
    // buffer, so the buffer must live until the content is parsed.
    Bytes owned;
    ByteView body = stored;
    if (unsynchronised) {
        owned = removeUnsynchronization(stored);
        body = owned;
    }
    // These extra fields stand in front of the content and are not part of it. A 2.3 frame both
    // compressed and grouped loses 4 + 1 = 5 bytes here. Unsynchronisation must be undone first,
    // or the inserted zeros would shift these fields and corrupt the compressed data.
    if (grouped || hasDataLength || compressed) {
        BinaryReader fr(body);
        if (v24) {
            if (grouped)
                fr.skip(1);
            if (hasDataLength)
                fr.skip(4); // the decompressed size, which inflating finds by itself
        } else {
            if (compressed)
                fr.skip(4);
            if (grouped)
                fr.skip(1);
        }
        ByteView rest = body.subspan(static_cast<std::size_t>(fr.offset()));
        if (compressed) {
            // `rest` may view `owned`, so the output is built apart and replaces `owned` only
            // after the input has been read.
            Bytes inflated = inflateBody(id, rest, allocationLimit_);
            owned = std::move(inflated);
            body = owned;
        } else {
            body = rest;
        }
    }
    ID3Frame frame = parseFrameContent(id, body, depth);
    // For example, a compressed 2.4 frame with flags 0x4009 keeps 0x4000, so the inflated bytes
    // are not labelled as compressed.
    if (auto* u = frame.as<Unknown>()) {
        // Format flags no longer apply to the decoded body; status flags stay.
        u->flags = flags & (v24 ? 0x7000 : 0xE000);
        u->flagsVersion = version_;
    }
    return frame;
}

std::vector<ID3Frame> ID3FrameParser::parseSubframes(BinaryReader& r, int depth) const {
    std::vector<ID3Frame> out;
    while (r.hasRemaining()) {
        // Too few bytes for a header, or a zero byte, end the list quietly; so does an invalid id
        // below. What follows is ignored.
        if (r.remainingCount() < 10 || r.peekUInt8() == 0)
            break;
        auto f = parseFrame(r, depth);
        if (!f)
            break;
        out.push_back(std::move(*f));
    }
    return out;
}

ID3Frame ID3FrameParser::parseFrameContent(const std::string& id, ByteView data, int depth) const {
    auto known = id3FrameIDFromString(id);
    if (!known)
        return Unknown{id, Bytes(data.begin(), data.end())};
    BinaryReader r(data);
    if (isTextFrameID(*known)) {
        // An empty body has no encoding byte to read, so it becomes an empty text instead of an
        // error.
        if (data.empty())
            return Text{id, {}};
        auto e = readEncoding(r);
        return Text{id, readFinal(r, e)};
    }
    if (isURLFrameID(*known))
        return Url{id, readLatin1URL(r)};
    // Adding one to the depth here is what makes the nesting limit take effect.
    const auto subframes = [&](BinaryReader& in) { return parseSubframes(in, depth + 1); };
    switch (*known) {
    case ID3FrameID::userDefinedText:
        return readUserDefinedText(id, data, r);
    case ID3FrameID::userDefinedURL:
        return readUserDefinedURL(id, data, r);
    case ID3FrameID::comment:
    case ID3FrameID::unsyncLyrics:
        return readCommentOrLyrics(*known, id, data, r);
    case ID3FrameID::attachedPicture:
        return readAttachedPicture(id, data, r);
    case ID3FrameID::syncLyrics:
        return readSyncLyrics(id, data, r);
    case ID3FrameID::chapter:
        return readChapter(id, data, r, depth, subframes);
    case ID3FrameID::tableOfContents:
        return readTableOfContents(id, data, r, depth, subframes);
    case ID3FrameID::privateData:
        return readPrivateData(r);
    case ID3FrameID::uniqueFileID:
        return readUniqueFileID(r);
    case ID3FrameID::playCounter:
        requireSize(id, data, 4, "Frame too short.");
        return PlayCounter{foldCounter(data)};
    case ID3FrameID::popularimeter:
        return readPopularimeter(id, data, r);
    // The id is known but has no reader here, so its body is carried unchanged.
    default:
        return Unknown{id, Bytes(data.begin(), data.end())};
    }
}

} // namespace DurudEzovoz
