#include <gtest/gtest.h>

#include "DurudEzovoz/MP4/MP4ItemTable.h"
#include "DurudEzovoz/MP4/MP4Reader.h"
#include "DurudEzovoz/MP4/MP4Writer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/MetadataValues.h"
#include "tests/support/TempDir.h"

using namespace DurudEzovoz;

namespace {

// The fields the item list holds; the timed lyrics live in the lyrics item beside the plain ones.
std::vector<MetadataField> listFields() {
    std::vector<MetadataField> fields;
    for (const MP4ItemRow& row : mp4ItemRows())
        if (row.form != MP4ItemForm::genreCode)
            fields.push_back(row.field);
    fields.push_back(MetadataField::synchronizedLyrics);
    return fields;
}

bool inLyricsItem(MetadataField field) {
    return field == MetadataField::unsynchronizedLyrics || field == MetadataField::synchronizedLyrics;
}

} // namespace

// A file written with every field of the list set to a value of its own reads back field for
// field; then a write that changes one field at a time reads that field back changed and every
// other one as it was, so the reader, the builder and the merge (which keeps the items of the
// fields that did not change) agree on every row. The lyrics item holds both lyrics fields: the
// timed set is written as its text, and the plain text read back with it.
TEST(MP4ItemTable, EveryRowReadsBackWhatWasWrittenAndModified) {
    VelmoraTest::TempDir dir;
    const auto path = dir / "a.m4a";
    VelmoraTest::runFFmpeg("-f lavfi -i sine=duration=1 -c:a aac " + VelmoraTest::shellQuote(path.string()));
    AudioFileInfo written;
    for (MetadataField field : listFields())
        if (field != MetadataField::unsynchronizedLyrics)
            VelmoraTest::setDistinctValue(written.metadata, field, 1);
    MP4Writer().write(written, path);
    const AudioFileInfo back = MP4Reader().read(path);
    for (MetadataField field : listFields())
        if (field != MetadataField::unsynchronizedLyrics) {
            EXPECT_TRUE(sameField(field, back.metadata, written.metadata)) << static_cast<int>(field);
        }

    for (MetadataField field : listFields()) {
        AudioFileInfo want = back;
        VelmoraTest::setDistinctValue(want.metadata, field, 2);
        MP4Writer().write(want, path);
        const AudioFileInfo got = MP4Reader().read(path);
        for (MetadataField other : listFields())
            if (other == field || !(inLyricsItem(field) && inLyricsItem(other))) {
                EXPECT_TRUE(sameField(other, got.metadata, want.metadata))
                    << static_cast<int>(other) << " after changing " << static_cast<int>(field);
            }
        MP4Writer().write(back, path);
    }
}
