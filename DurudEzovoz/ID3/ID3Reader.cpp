/*
 * Turns a tag, from a file or from memory, first into raw frames and then into the metadata model.
 * readRawFrames and parseTag both decode the header, check the declared size against the bytes at
 * hand and give the body to parseBody, which fills in the frames and their byte ranges.
 * convertToAudioFileInfo then walks the frames in tag order and copies each recognised kind into
 * its field. The comment and the picture are chosen before that walk, because several frames may
 * compete for them. The number helpers return nothing for unusable text instead of throwing.
 */
#include "DurudEzovoz/ID3/ID3Reader.h"

#include <charconv>

#include <fmt/format.h>

#include "DurudEzovoz/ID3/ID3Error.h"
#include "DurudEzovoz/ID3/ID3FieldTable.h"
#include "DurudEzovoz/ID3/ID3FrameParser.h"
#include "DurudEzovoz/Model/Text.h"
#include "DurudEzovoz/Streaming/FileReader.h"

namespace DurudEzovoz {

using namespace ID3Frames;

namespace {

// Parses the body that follows a decoded header. `allocationLimit` bounds decompressed frames.
void parseBody(ID3RawTag& tag, std::uint64_t allocationLimit) {
    const ID3Header& h = tag.header;
    // In 2.3 the scheme covers the whole body, so it is undone before any offset is taken, and
    // frameRanges index the restored bytes. For 2.4 the flag goes to the frame parser instead.
    if (h.version == ID3Version::v2_3 && h.flags.unsynchronization)
        tag.body = removeUnsynchronization(tag.body);
    BinaryReader r(tag.body);
    if (h.flags.extendedHeader) {
        if (h.version == ID3Version::v2_4) {
            std::uint32_t size = r.readSyncsafeUInt32();
            // The 2.4 size counts its own four bytes, which are already read: a size of 6 leaves 2
            // to skip. Below 5 nothing is left, and the test keeps the unsigned subtraction from
            // wrapping.
            if (size >= 5)
                r.skip(size - 4);
        } else {
            // The 2.3 size leaves out its own four bytes, so the full value is still to be
            // skipped.
            r.skip(r.readUInt32());
        }
    }
    // As established readers do: a 2.4 tag is read with plain frame sizes only when the sync-safe
    // reading does not land on frame boundaries and the plain one does.
    const auto start = static_cast<std::size_t>(r.offset());
    tag.plainFrameSizes = h.version == ID3Version::v2_4 && !frameSizesLineUp(tag.body, start, true) &&
                          frameSizesLineUp(tag.body, start, false);
    ID3FrameParser parser(h.version, allocationLimit,
                          h.version == ID3Version::v2_4 && h.flags.unsynchronization, tag.plainFrameSizes);
    // Fewer than ten bytes cannot hold a frame header, so such a tail is ignored.
    while (r.hasRemaining() && r.remainingCount() >= 10) {
        std::int64_t frameStart = r.offset();
        auto frame = parser.readFrame(r);
        if (!frame)
            break;
        tag.frames.push_back(std::move(*frame));
        // Filled in step with frames, so the same index finds a frame and its half-open byte range
        // in the body.
        tag.frameRanges.emplace_back(static_cast<std::size_t>(frameStart),
                                     static_cast<std::size_t>(r.offset()));
    }
}

std::optional<URL> urlFrom(const std::string& text) {
    return URL::parse(text);
}

std::optional<Artwork> recognisedImage(const Bytes& data) {
    // The format is judged from the image bytes; the MIME type stated in the frame plays no part.
    auto format = detectArtworkFormat(data);
    if (!format)
        return std::nullopt;
    return Artwork(data, *format);
}

} // namespace

std::optional<std::size_t> ID3Reader::shownCommentIndex(const std::vector<ID3Frame>& frames) {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto* c = frames[i].as<Comment>();
        if (!c || !c->description.empty())
            continue;
        // An English match ends the search even if another language came earlier: with undescribed
        // comments in "deu" and then "eng", the second is returned.
        if (c->language == "eng")
            return i;
        if (!first)
            first = i;
    }
    return first;
}

const ID3Frames::AttachedPicture* ID3Reader::shownPicture(const std::vector<ID3Frame>& frames) {
    const ID3Frames::AttachedPicture* shown = nullptr;
    for (const auto& frame : frames)
        if (const auto* p = frame.as<ID3Frames::AttachedPicture>())
            if ((p->pictureType == 3 || !shown) && detectArtworkFormat(p->data))
                shown = p;
    return shown;
}

std::optional<std::int64_t> ID3Reader::decimalInteger(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // The sign is split off because std::from_chars accepts no leading plus; only a minus is put
    // back, so "+7" is parsed as "7".
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    // Parse with the sign attached so that the most negative value still fits.
    std::string withSign = (negative ? "-" : "") + std::string(digits);
    std::int64_t v = 0;
    auto res = std::from_chars(withSign.data(), withSign.data() + withSign.size(), v);
    // Digits alone do not ensure a fit: 9223372036854775808 is one past the signed maximum and
    // gives nothing.
    if (res.ec != std::errc() || res.ptr != withSign.data() + withSign.size())
        return std::nullopt;
    return v;
}

std::optional<std::int64_t> ID3Reader::slashNumber(std::string_view text) {
    std::size_t start = 0;
    // Equality is allowed so that a slash at the very end leaves one last, empty piece, which then
    // ends the loop.
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        std::string_view piece =
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // The first piece that is not empty decides, even if it is no number: "3/12" gives 3,
        // "/12" gives 12 and "x/12" gives nothing.
        if (!piece.empty())
            return decimalInteger(piece);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return std::nullopt;
}

std::optional<std::int64_t> ID3Reader::yearNumber(std::string_view text) {
    auto scalars = decodeUTF8(text);
    if (!scalars)
        return std::nullopt;
    // Counts code points, not bytes, so the cut below cannot split a multi-byte character. Shorter
    // text must be a number as a whole: "99" gives 99, while "2004-05-01" is cut to "2004".
    if (scalars->size() < 4)
        return decimalInteger(text);
    std::string first;
    for (std::size_t i = 0; i < 4; ++i)
        appendUTF8(first, (*scalars)[i]);
    return decimalInteger(first);
}

ID3RawTag ID3Reader::parseTag(ByteView tagBytes) const {
    ID3RawTag tag;
    tag.header = ID3Header::parse(tagBytes);
    // The subtraction cannot wrap, since parse has already thrown for fewer than ten bytes. A 2.4
    // footer is not demanded here, unlike in readRawFrames.
    if (tagBytes.size() - 10 < tag.header.tagSize)
        throw ID3Error::truncatedData(static_cast<std::int64_t>(tag.header.tagSize) + 10,
                                      static_cast<std::int64_t>(tagBytes.size()));
    tag.body.assign(tagBytes.begin() + 10, tagBytes.begin() + 10 + tag.header.tagSize);
    parseBody(tag, tagBytes.size());
    return tag;
}

ID3RawTag ID3Reader::readRawFrames(const std::filesystem::path& file) const {
    FileReader reader(file);
    // Closes the reader on each way out, including the throws below.
    struct Closer {
        FileReader& r;
        ~Closer() { r.close(); }
    } closer{reader};
    const std::uint64_t fileSize = reader.fileSize();
    if (fileSize < 10)
        throw ID3Error::invalidHeader(fmt::format("File too small: {} bytes.", fileSize));
    ID3RawTag tag;
    tag.header = ID3Header::parse(reader.read(0, 10));
    if (fileSize < tag.header.totalTagSize())
        throw ID3Error::truncatedData(static_cast<std::int64_t>(tag.header.totalTagSize()),
                                      static_cast<std::int64_t>(fileSize));
    // Takes only the declared body, so a footer counted in the check above never reaches the frame
    // loop.
    tag.body = reader.read(10, tag.header.tagSize);
    parseBody(tag, fileSize);
    return tag;
}

AudioFileInfo ID3Reader::read(const std::filesystem::path& file) const {
    // The temporary's frames are not needed afterwards, so this selects the overload that may take
    // their picture bytes.
    return convertToAudioFileInfo(std::move(readRawFrames(file).frames));
}

AudioFileInfo ID3Reader::convertToAudioFileInfo(const std::vector<ID3Frame>& frames) {
    // The mapping empties the chosen picture, so it works on a copy and the caller's frames stay
    // whole.
    std::vector<ID3Frame> copy = frames;
    return convertToAudioFileInfo(std::move(copy));
}

AudioFileInfo ID3Reader::convertToAudioFileInfo(std::vector<ID3Frame>&& frames) {
    AudioFileInfo info;
    AudioMetadata& m = info.metadata;
    std::vector<DurudEzovoz::Chapter> chapters;
    if (auto shown = shownCommentIndex(frames))
        m.comment = frames[*shown].as<Comment>()->text;
    // The loop compares addresses with this pointer, so it must not add, remove or reorder frames.
    const AttachedPicture* shownPicture = ID3Reader::shownPicture(frames);
    for (ID3Frame& frame : frames) {
        if (const auto* f = frame.as<Text>()) {
            if (const ID3FieldRow* row = id3FieldRow(f->id))
                readID3Field(*row, f->text, m);
        } else if (const auto* f = frame.as<Url>()) {
            if (const ID3FieldRow* row = id3FieldRow(f->id))
                readID3Field(*row, f->url, m);
        } else if (const auto* f = frame.as<UserDefinedText>()) {
            // A repeated description keeps the last value, and the same holds for custom links.
            m.customTextFields[f->description] = f->value;
        } else if (const auto* f = frame.as<UserDefinedURL>()) {
            if (auto u = urlFrom(f->url))
                m.customURLs.insert_or_assign(f->description, *u);
        } else if (auto* f = frame.as<AttachedPicture>()) {
            if (f == shownPicture) {
                // The format must be read before the bytes are moved away. It is present because
                // shownPicture returns only pictures whose format was detected.
                const ArtworkFormat format = *detectArtworkFormat(f->data);
                m.artwork = Artwork(std::move(f->data), format);
            }
        } else if (const auto* f = frame.as<UnsyncLyrics>()) {
            m.unsynchronizedLyrics = f->text;
        } else if (const auto* f = frame.as<SyncLyrics>()) {
            SynchronizedLyrics lyrics;
            lyrics.language = f->language;
            // A content type without a known value is shown as plain lyrics, so the frame is kept.
            lyrics.contentType = contentTypeFromRawValue(f->contentType).value_or(ContentType::lyrics);
            lyrics.descriptor = f->description;
            for (const auto& e : f->events)
                lyrics.lines.push_back(
                    LyricLine{AudioTimestamp::milliseconds(e.timestamp), e.text, {}, std::nullopt});
            m.synchronizedLyrics.push_back(std::move(lyrics));
        } else if (const auto* f = frame.as<ID3Frames::PrivateData>()) {
            m.privateData.push_back(DurudEzovoz::PrivateData{f->owner, f->data});
        } else if (const auto* f = frame.as<UniqueFileID>()) {
            m.uniqueFileIdentifiers.push_back(UniqueFileIdentifier{f->owner, f->identifier});
        } else if (const auto* f = frame.as<PlayCounter>()) {
            // Counters beyond the signed range are clamped rather than wrapped.
            m.playCount = static_cast<std::int64_t>(std::min<std::uint64_t>(f->count, INT64_MAX));
        } else if (const auto* f = frame.as<Popularimeter>()) {
            m.rating = f->rating;
        } else if (const auto* f = frame.as<ID3Frames::Chapter>()) {
            std::optional<std::string> title;
            std::optional<URL> url;
            std::optional<Artwork> artwork;
            for (const auto& sub : f->subframes) {
                // Only TIT2 counts as the title; other text subframes are passed over.
                if (const auto* t = sub.as<Text>(); t && t->id == "TIT2")
                    title = t->text;
                else if (const auto* u = sub.as<Url>())
                    url = urlFrom(u->url);
                else if (const auto* u = sub.as<UserDefinedURL>())
                    url = urlFrom(u->url);
                else if (const auto* p = sub.as<AttachedPicture>())
                    artwork = recognisedImage(p->data);
            }
            // A chapter without a title shows its element ID instead.
            chapters.emplace_back(AudioTimestamp::milliseconds(f->startTime), title.value_or(f->elementID),
                                  AudioTimestamp::milliseconds(f->endTime), std::move(url),
                                  std::move(artwork));
        }
    }
    info.chapters = ChapterList(std::move(chapters));
    return info;
}

} // namespace DurudEzovoz
