/*
 * Builds a complete tag from the metadata model or from ready frames. buildFrames turns the model
 * into frames in a fixed order, and buildTagFromFrames serialises a frame list for the builder's
 * version. The tag's size is known only once the frames are written, so ten bytes are kept free at
 * the front and finishTag puts the header there last. The buildTag overloads and
 * buildTagFromFrames all end in finishTag, which is therefore the one place that enforces the size
 * limit.
 */
#include "DurudEzovoz/ID3/ID3TagBuilder.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "DurudEzovoz/ID3/ID3Error.h"
#include "DurudEzovoz/ID3/ID3FieldTable.h"
#include "DurudEzovoz/ID3/ID3FrameBuilder.h"
#include "DurudEzovoz/Streaming/BinaryWriter.h"

namespace DurudEzovoz {

using namespace ID3Frames;

namespace {

// Seconds to whole milliseconds, truncated; times past the 32-bit field are pinned to its maximum.
std::uint32_t milliseconds(AudioTimestamp t) {
    // For example 1.2345 s becomes 1234.
    double ms = std::trunc(t.timeInterval() * 1000.0);
    // The negated test is also true for NaN, which would be undefined to cast.
    if (!(ms < 4294967295.0))
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(ms);
}

// Four size bytes of seven bits each: 2^28 - 1 = 268435455.
constexpr std::uint64_t kMaxTagBodySize = 0x0FFFFFFF;

} // namespace

std::vector<ID3Frame> ID3TagBuilder::buildFrames(const AudioFileInfo& info, bool withFrontCover) const {
    const AudioMetadata& m = info.metadata;
    std::vector<ID3Frame> frames;
    // The one-value frames in the table's order: the texts, the custom texts, the links, the
    // custom links.
    const auto oneValueFrames = [&](bool links) {
        for (const ID3FieldRow& row : id3FieldRows()) {
            // The two passes split the table into texts and links. Structured rows, and rows tied
            // to the other version, are left out of both.
            if (row.form == ID3FieldForm::structured || (row.form == ID3FieldForm::url) != links ||
                (row.onlyIn && *row.onlyIn != version_))
                continue;
            if (auto value = id3FieldValue(row, m)) {
                if (links)
                    frames.emplace_back(Url{std::string(row.id), std::move(*value)});
                else
                    frames.emplace_back(Text{std::string(row.id), std::move(*value)});
            }
        }
    };
    oneValueFrames(false);
    // std::map orders keys by bytes, which for UTF-8 is code-point order.
    for (const auto& [key, value] : m.customTextFields)
        frames.emplace_back(UserDefinedText{key, value});
    oneValueFrames(true);
    for (const auto& [key, value] : m.customURLs)
        frames.emplace_back(UserDefinedURL{key, value.absoluteString()});

    // Type 3 is the one ID3Reader::shownPicture prefers, so the cover is found again on reading.
    if (m.artwork && withFrontCover)
        frames.emplace_back(
            AttachedPicture{3, std::string(mimeType(m.artwork->format())), "", m.artwork->data()});
    // English with an empty description is the first choice of ID3Reader::shownCommentIndex.
    if (m.comment)
        frames.emplace_back(Comment{"eng", "", *m.comment});
    if (m.unsynchronizedLyrics)
        frames.emplace_back(UnsyncLyrics{"eng", "", *m.unsynchronizedLyrics});
    for (const auto& lyrics : m.synchronizedLyrics) {
        SyncLyrics f{lyrics.language, rawValue(lyrics.contentType), lyrics.descriptor, {}};
        for (const auto& line : lyrics.lines)
            f.events.push_back(SyncLyricEvent{line.text, milliseconds(line.time)});
        frames.emplace_back(std::move(f));
    }

    const auto& chapters = info.chapters.chapters();
    if (!chapters.empty()) {
        TableOfContents toc{"toc1", true, true, {}, {}};
        // These IDs must match the ones given to the chapter frames below, as they are the only
        // link between the table and its entries.
        for (std::size_t i = 0; i < chapters.size(); ++i)
            toc.childElementIDs.push_back(fmt::format("chp{}", i));
        frames.emplace_back(std::move(toc));
        for (std::size_t i = 0; i < chapters.size(); ++i) {
            const DurudEzovoz::Chapter& c = chapters[i];
            std::uint32_t start = milliseconds(c.start());
            std::uint32_t end;
            // A chapter without an end runs to the next start, and the last one lasts a single
            // millisecond. Starts at 0 s and 60 s with no ends give 0 to 60000 and 60000 to 60001.
            // At the field's maximum nothing is added, because the sum would wrap to 0.
            if (c.end())
                end = milliseconds(*c.end());
            else if (i + 1 < chapters.size())
                end = milliseconds(chapters[i + 1].start());
            else
                end = start == 0xFFFFFFFFu ? start : start + 1;
            ID3Frames::Chapter f{fmt::format("chp{}", i), start, end, {}};
            // Written for each chapter, since the reader would otherwise show the "chp" ID as its
            // title.
            f.subframes.emplace_back(Text{"TIT2", c.title()});
            if (c.url())
                f.subframes.emplace_back(Url{"WOAR", c.url()->absoluteString()});
            if (c.artwork())
                f.subframes.emplace_back(AttachedPicture{3, std::string(mimeType(c.artwork()->format())), "",
                                                         c.artwork()->data()});
            frames.emplace_back(std::move(f));
        }
    }

    for (const auto& p : m.privateData)
        frames.emplace_back(ID3Frames::PrivateData{p.owner, p.data});
    for (const auto& u : m.uniqueFileIdentifiers)
        frames.emplace_back(UniqueFileID{u.owner, u.identifier});
    // A negative count has no counter form; it is left out rather than wrapped.
    if (m.playCount && *m.playCount >= 0)
        frames.emplace_back(PlayCounter{static_cast<std::uint64_t>(*m.playCount)});
    if (m.rating)
        frames.emplace_back(Popularimeter{"", *m.rating, 0});
    return frames;
}

Bytes ID3TagBuilder::buildTag(ByteView serialisedFrames, std::int64_t padding) const {
    const std::uint64_t body =
        serialisedFrames.size() + static_cast<std::uint64_t>(std::max<std::int64_t>(padding, 0));
    // A body over the limit reserves no space up front; finishTag rejects it.
    BinaryWriter w(body <= kMaxTagBodySize ? static_cast<std::size_t>(headerSize + body) : 0);
    w.writeRepeating(0, headerSize);
    w.writeData(serialisedFrames);
    return finishTag(std::move(w), padding);
}

Bytes ID3TagBuilder::finishTag(BinaryWriter w, std::int64_t padding) const {
    padding = std::max<std::int64_t>(padding, 0);
    // The header does not count itself in the size, but the padding is included. The writer must
    // already hold the headerSize bytes of room, or this difference would be negative.
    const std::uint64_t bodySize =
        static_cast<std::uint64_t>(w.count() - headerSize) + static_cast<std::uint64_t>(padding);
    if (bodySize > kMaxTagBodySize)
        throw ID3Error::writeFailed(
            fmt::format("the tag would take {} bytes, more than an ID3v2 tag can hold", bodySize));
    BinaryWriter header(static_cast<std::size_t>(headerSize));
    header.writeLatin1String("ID3");
    header.writeUInt8(majorVersion(version_));
    // Revision and flags are both zero: the tag declares no unsynchronization, extended header or
    // footer.
    header.writeUInt8(0);
    header.writeUInt8(0);
    header.writeSyncsafeUInt32(static_cast<std::uint32_t>(bodySize));
    // Replaces the reserved bytes in place, so the frames behind them do not move.
    w.overwrite(0, header.data());
    w.writeRepeating(0, padding);
    return w.take();
}

Bytes ID3TagBuilder::buildTagFromFrames(const std::vector<ID3Frame>& frames, std::int64_t padding) const {
    ID3FrameBuilder fb(version_);
    BinaryWriter w;
    for (const auto& f : frames)
        fb.appendFrame(w, f);
    // These frames were serialised without room for a header, so buildTag copies them behind one.
    return buildTag(w.data(), padding);
}

Bytes ID3TagBuilder::buildTag(const AudioFileInfo& info, const std::vector<ID3Frame>& unknownFrames,
                              std::int64_t padding) const {
    std::vector<ID3Frame> frames = buildFrames(info);
    // Carried frames follow the generated ones and keep their given order.
    frames.insert(frames.end(), unknownFrames.begin(), unknownFrames.end());
    return buildTagFromFrames(frames, padding);
}

} // namespace DurudEzovoz
