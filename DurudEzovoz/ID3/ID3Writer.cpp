#include "DurudEzovoz/ID3/ID3Writer.h"

#include "DurudEzovoz/ID3/ID3Error.h"
#include "DurudEzovoz/ID3/ID3FrameBuilder.h"
#include "DurudEzovoz/ID3/ID3FrameMerge.h"
#include "DurudEzovoz/ID3/ID3Header.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/ID3/ID3TagBuilder.h"
#include "DurudEzovoz/ID3/MPEGAudioFrame.h"
#include "DurudEzovoz/Streaming/FileReader.h"
#include "DurudEzovoz/Streaming/FileWriter.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/TagWriteJournal.h"

namespace DurudEzovoz {

namespace {

struct TagExtent {
    bool present = false;
    std::uint64_t size = 0; // bytes from 0 that belong to the old tag; the audio starts here
};

// Where the old tag ends. Bytes that do not start with "ID3" are no tag. A tag of a version we do
// not read (2.2, 2.5+) is replaced by its declared extent; a tag whose size cannot be decoded or runs
// past the end of the file fails the write, because guessing would either wipe audio or leave the
// damaged tag in front of the new one.
TagExtent tagExtent(const std::filesystem::path& file) {
    FileReader reader(file);
    struct Closer {
        FileReader& r;
        ~Closer() { r.close(); }
    } closer{reader};
    if (reader.fileSize() < 10)
        return {};
    Bytes head = reader.read(0, 10);
    if (!(head[0] == 'I' && head[1] == 'D' && head[2] == '3'))
        return {};
    std::uint64_t extent;
    try {
        extent = ID3Header::parse(head).totalTagSize();
    } catch (const ID3Error& e) {
        if (e.kind() != ID3Error::Kind::unsupportedVersion)
            throw;
        if ((head[6] | head[7] | head[8] | head[9]) & 0x80)
            throw ID3Error::invalidSyncsafeInteger();
        extent = 10ull + ((std::uint32_t(head[6]) << 21) | (std::uint32_t(head[7]) << 14) |
                          (std::uint32_t(head[8]) << 7) | head[9]);
    }
    if (extent > reader.fileSize())
        throw ID3Error::truncatedData(static_cast<std::int64_t>(extent),
                                      static_cast<std::int64_t>(reader.fileSize()));
    return {true, extent};
}

// Replaces the file with `tag` followed by its bytes from `audioOffset` on, through a temporary
// sibling: the audio is streamed, never held whole.
void rewrite(const std::filesystem::path& file, ByteView tag, std::uint64_t audioOffset) {
    FileReader reader(file);
    struct Closer {
        FileReader& r;
        ~Closer() { r.close(); }
    } closer{reader};
    if (audioOffset > reader.fileSize())
        throw ID3Error::truncatedData(static_cast<std::int64_t>(audioOffset),
                                      static_cast<std::int64_t>(reader.fileSize()));
    try {
        KestruneSupport::replaceFile(file, [&](int fd) {
            FileWriter writer = FileWriter::adopt(fd, file);
            if (!tag.empty())
                writer.write(tag, 0);
            writer.copyChunked(reader, audioOffset, reader.fileSize() - audioOffset);
        });
    } catch (const KestruneSupport::FileOpError& e) {
        throw ID3Error::writeFailed("Failed to replace " + file.filename().string() + ": " + e.what());
    }
}

// A writer for frames serialised after room for the tag's header, so that they become the tag
// without a copy (a cover is most of a tag).
BinaryWriter framesWriter(std::uint64_t capacity = 0) {
    BinaryWriter w(static_cast<std::size_t>(capacity));
    w.writeRepeating(0, ID3TagBuilder::headerSize);
    return w;
}

// The tag for `frames` (serialised after the header's room): a tag that still fits the old tag's
// space fills it exactly (the audio keeps its offset); a larger one gets the standard padding, so
// that later edits keep the offset again.
Bytes tagFor(const ID3TagBuilder& builder, BinaryWriter frames, const TagExtent& extent) {
    const auto needed = static_cast<std::uint64_t>(frames.count());
    const std::int64_t padding = extent.present && extent.size >= needed
                                     ? static_cast<std::int64_t>(extent.size - needed)
                                     : ID3TagBuilder::defaultPadding;
    return builder.finishTag(std::move(frames), padding);
}

// Writes the tag into a new file that takes the old one's place.
void placeTag(const std::filesystem::path& file, const ID3TagBuilder& builder, BinaryWriter frames,
              const TagExtent& extent) {
    rewrite(file, tagFor(builder, std::move(frames), extent), extent.present ? extent.size : 0);
}

BinaryWriter serialise(const std::vector<ID3Frame>& frames, ID3Version version) {
    ID3FrameBuilder fb(version);
    BinaryWriter w = framesWriter();
    for (const auto& f : frames)
        fb.appendFrame(w, f);
    return w;
}

} // namespace

void ID3Writer::write(const AudioFileInfo& info, const std::filesystem::path& file,
                      ID3Version version) const {
    TagExtent extent = tagExtent(file);
    ID3TagBuilder builder(version);
    placeTag(file, builder, serialise(builder.buildFrames(info), version), extent);
}

void ID3Writer::modify(const AudioFileInfo& info, const std::filesystem::path& file,
                       std::optional<ID3Version> versionForNewTag,
                       KestruneSupport::TagWriteJournal* journal) const {
    const Plan plan = planModify(info, file, versionForNewTag);
    if (journal && plan.replaces > 0 && plan.tag.size() == plan.replaces) {
        try {
            journal->writeInPlace(file, 0, plan.tag);
        } catch (const KestruneSupport::FileOpError& e) {
            throw ID3Error::writeFailed("Failed to write " + file.filename().string() + ": " + e.what());
        }
        return;
    }
    rewrite(file, plan.tag, plan.replaces);
}

ID3Writer::Plan ID3Writer::planModify(const AudioFileInfo& info, const std::filesystem::path& file,
                                      std::optional<ID3Version> versionForNewTag) const {
    TagExtent extent = tagExtent(file);
    {
        // A tag is written in front of MPEG audio only: an empty or foreign file is not made to
        // look like an MP3 by a tag.
        FileReader reader(file);
        struct Closer {
            FileReader& r;
            ~Closer() { r.close(); }
        } closer{reader};
        if (!containsMPEGAudio(reader, extent.present ? extent.size : 0))
            throw ID3Error::writeFailed("the file holds no MPEG audio frames");
    }
    if (!extent.present) {
        const ID3Version version = versionForNewTag.value_or(ID3Version::v2_3);
        ID3TagBuilder builder(version);
        return {tagFor(builder, serialise(builder.buildFrames(info), version), extent), 0};
    }
    // A tag that is there but cannot be read fails the write: nothing it holds is dropped unseen.
    ID3RawTag old = ID3Reader().readRawFrames(file);
    const ID3Version version = old.header.version;
    ID3FrameBuilder fb(version);
    // A tag that fits takes exactly the old one's room.
    BinaryWriter w = framesWriter(extent.size);
    for (const auto& piece : mergeFrames(old, info)) {
        if (piece.frame)
            fb.appendFrame(w, *piece.frame);
        else
            w.writeData(piece.verbatim);
    }
    return {tagFor(ID3TagBuilder(version), std::move(w), extent), extent.size};
}

void ID3Writer::stripTag(const std::filesystem::path& file) const {
    TagExtent extent = tagExtent(file);
    if (!extent.present)
        return;
    // Chapters are kept, so a tag that cannot be read is not removed blindly.
    ID3RawTag old = ID3Reader().readRawFrames(file);
    AudioFileInfo read = ID3Reader::convertToAudioFileInfo(old.frames);
    if (read.chapters.isEmpty()) {
        rewrite(file, {}, extent.size);
        return;
    }
    AudioFileInfo chaptersOnly;
    chaptersOnly.chapters = read.chapters;
    ID3TagBuilder builder(old.header.version);
    rewrite(file,
            builder.finishTag(serialise(builder.buildFrames(chaptersOnly), old.header.version),
                              ID3TagBuilder::defaultPadding),
            extent.size);
}

} // namespace DurudEzovoz
