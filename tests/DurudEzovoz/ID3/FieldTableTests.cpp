#include <gtest/gtest.h>

#include "DurudEzovoz/ID3/ID3FieldTable.h"
#include "DurudEzovoz/ID3/ID3FrameBuilder.h"
#include "DurudEzovoz/ID3/ID3FrameMerge.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/ID3/ID3TagBuilder.h"
#include "DurudEzovoz/Streaming/BinaryWriter.h"
#include "tests/support/MetadataValues.h"

using namespace DurudEzovoz;

namespace {

AudioFileInfo readBack(ByteView tag, ID3RawTag* raw = nullptr) {
    ID3RawTag parsed = ID3Reader().parseTag(tag);
    AudioFileInfo info = ID3Reader::convertToAudioFileInfo(parsed.frames);
    if (raw)
        *raw = std::move(parsed);
    return info;
}

// The tag a modify writes: the old tag's frames merged with `want`.
Bytes mergedTag(const ID3RawTag& old, const AudioFileInfo& want) {
    ID3FrameBuilder fb(old.header.version);
    BinaryWriter w;
    for (const auto& piece : mergeFrames(old, want)) {
        if (piece.frame)
            fb.appendFrame(w, *piece.frame);
        else
            w.writeData(piece.verbatim);
    }
    return ID3TagBuilder(old.header.version).buildTag(w.data(), 0);
}

} // namespace

// Every field of the model has a frame to live in.
TEST(ID3FieldTable, EveryFieldHasAFrame) {
    for (MetadataField field : VelmoraTest::allMetadataFields()) {
        bool found = false;
        for (const ID3FieldRow& row : id3FieldRows())
            found = found || row.field == field;
        EXPECT_TRUE(found) << static_cast<int>(field);
    }
}

// A new tag with every field set to a value of its own reads back field for field; then a modify
// that changes one field at a time (through the merge, which keeps every frame of an unchanged
// field) reads back to exactly what was asked for, so the reader, the builder and the merge agree
// on every row, in both versions.
TEST(ID3FieldTable, EveryRowReadsBackWhatWasWrittenAndModified) {
    for (ID3Version version : {ID3Version::v2_3, ID3Version::v2_4}) {
        AudioFileInfo written;
        for (const ID3FieldRow& row : id3FieldRows())
            VelmoraTest::setDistinctValue(written.metadata, row.field, 1);
        ID3RawTag old;
        const AudioFileInfo back =
            readBack(ID3TagBuilder(version).buildTag(written, {}, ID3TagBuilder::defaultPadding), &old);
        for (const ID3FieldRow& row : id3FieldRows())
            EXPECT_TRUE(sameField(row.field, back.metadata, written.metadata))
                << row.id << " in 2." << static_cast<int>(majorVersion(version));
        EXPECT_EQ(back.metadata, written.metadata);

        for (const ID3FieldRow& row : id3FieldRows()) {
            AudioFileInfo want = back;
            VelmoraTest::setDistinctValue(want.metadata, row.field, 2);
            EXPECT_EQ(readBack(mergedTag(old, want)).metadata, want.metadata)
                << row.id << " in 2." << static_cast<int>(majorVersion(version));
        }
    }
}
