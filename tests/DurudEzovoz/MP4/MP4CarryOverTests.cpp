// A write keeps what it does not change: user data boxes it does not know, other track references,
// tracks that are not chapter tracks.
#include <gtest/gtest.h>

#include "DurudEzovoz/MP4/MP4ChapterParser.h"
#include "DurudEzovoz/MP4/MP4Reader.h"
#include "DurudEzovoz/MP4/MP4Text.h"
#include "DurudEzovoz/MP4/MP4TextTrackBuilder.h"
#include "DurudEzovoz/MP4/MP4Writer.h"
#include "KestruneSupport/TagWriteJournal.h"
#include "tests/support/MP4TestSupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

using namespace DurudEzovoz;
using namespace MP4Test;

TEST(MP4CarryOver, UnknownUserDataAndNextTrackID) {
    VelmoraTest::TempDir dir;
    auto path = dir / "a.m4a";
    VelmoraTest::runFFmpeg("-f lavfi -i sine=duration=1 -c:a aac " + VelmoraTest::shellQuote(path.string()));
    AudioFileInfo info;
    info.metadata.title = "one";
    // mdat first: the movie box, its user data last, and the padding left for the next write end
    // the file.
    MP4Writer().write(info, path);

    // Append a location box to the user data.
    Bytes b = VelmoraTest::readBytes(path);
    auto atoms = MP4Reader().readAtoms(path);
    const MP4Atom* moov = findTopLevel(atoms, "moov");
    ASSERT_TRUE(moov);
    ASSERT_EQ(moov->end() + MP4Writer::kPaddingAfterMovie, b.size());
    const MP4Atom& udta = moov->children.back();
    ASSERT_EQ(udta.type, "udta");
    Bytes extra = box("\xA9xyz", text("+12.3456-045.6789/"));
    mp4text::putBE32(&b[udta.offset], static_cast<std::uint32_t>(udta.size + extra.size()));
    mp4text::putBE32(&b[moov->offset], static_cast<std::uint32_t>(moov->size + extra.size()));
    b.insert(b.begin() + static_cast<long>(moov->end()), extra.begin(), extra.end());
    VelmoraTest::writeBytes(path, b);

    info = MP4Reader().read(path);
    info.metadata.artist = "two";
    info.chapters.append(Chapter(AudioTimestamp(0), "c"));
    MP4Writer().write(info, path);

    atoms = MP4Reader().readAtoms(path);
    moov = findTopLevel(atoms, "moov");
    const MP4Atom* newUdta = moov->child("udta");
    ASSERT_TRUE(newUdta);
    EXPECT_TRUE(newUdta->child("\xC2\xA9xyz"));
    EXPECT_TRUE(newUdta->child("chpl"));
    ASSERT_TRUE(newUdta->find("meta.hdlr"));

    // The new chapter track is 2 (audio is 1); the movie header's next track ID must be above it.
    FileReader reader(path);
    const MP4Atom* mvhd = moov->child("mvhd");
    Bytes header = reader.read(mvhd->dataOffset, 100);
    reader.close();
    EXPECT_GE(mp4text::be32(&header[96]), 3u);
    auto back = MP4Reader().read(path);
    EXPECT_EQ(back.metadata.title, "one");
    EXPECT_EQ(back.metadata.artist, "two");
    EXPECT_EQ(back.chapters.count(), 1u);
}

// A modify keeps the old cover item only when the new artwork is the picture the reader shows
// (the last cover item's first image, in the format its type says): whatever else, the new
// artwork is what reads back, in place or in a new file.
TEST(MP4CarryOver, TheCoverIsKeptOnlyWhenItIsTheOneShown) {
    VelmoraTest::TempDir dir;
    auto templ = dir / "t.m4a";
    VelmoraTest::runFFmpeg("-f lavfi -i sine=duration=1 -c:a aac " + VelmoraTest::shellQuote(templ.string()));
    AudioFileInfo titled;
    titled.metadata.title = "t";
    MP4Writer().write(titled, templ);
    const Bytes jpegA = {0xFF, 0xD8, 0xFF, 0xE0, 'a', 'a', 'a', 'a'};
    const Bytes jpegC = {0xFF, 0xD8, 0xFF, 0xE0, 'c', 'c', 'c', 'c'};
    const Bytes png = {0x89, 'P', 'N', 'G', 'b', 'b', 'b', 'b'};
    auto cover = [](std::uint32_t indicator, const Bytes& image) {
        return box("covr", box("data", concat({u32(indicator), u32(0), image})));
    };
    struct Case {
        const char* name;
        Bytes oldItems;
        std::optional<Artwork> artwork;
    };
    const Case cases[] = {
        {"the same picture", cover(13, jpegA), Artwork(jpegA, ArtworkFormat::jpeg)},
        {"the same bytes in another format", cover(13, png), Artwork(png, ArtworkFormat::png)},
        {"other bytes of the same size", cover(13, jpegA), Artwork(jpegC, ArtworkFormat::jpeg)},
        {"the picture of a cover item the last one hides", concat({cover(13, jpegA), cover(13, jpegC)}),
         Artwork(jpegA, ArtworkFormat::jpeg)},
        {"a picture where the reader shows none", cover(0, text("GIF89a")), Artwork(png, ArtworkFormat::png)},
        {"no picture", cover(13, jpegA), std::nullopt},
    };
    KestruneSupport::TagWriteJournal journal(dir / "Journal");
    for (const auto& c : cases) {
        // The cover items go at the end of the item list; the movie box lies after the media data.
        auto path = dir / "a.m4a";
        Bytes b = VelmoraTest::readBytes(templ);
        auto atoms = MP4Reader().readAtoms(templ);
        const MP4Atom* moov = findTopLevel(atoms, "moov");
        ASSERT_TRUE(moov && moov->find("udta.meta.ilst"));
        const MP4Atom* ilst = moov->find("udta.meta.ilst");
        for (const MP4Atom* a : {moov, moov->child("udta"), moov->find("udta.meta"), ilst})
            mp4text::putBE32(&b[a->offset], static_cast<std::uint32_t>(a->size + c.oldItems.size()));
        b.insert(b.begin() + static_cast<long>(ilst->end()), c.oldItems.begin(), c.oldItems.end());
        VelmoraTest::writeBytes(path, b);

        AudioFileInfo info = MP4Reader().read(path);
        info.metadata.artwork = c.artwork;
        MP4Writer().modify(info, path, &journal);
        EXPECT_EQ(MP4Reader().read(path).metadata.artwork, c.artwork) << c.name;
        EXPECT_EQ(MP4Reader().read(path).metadata.title, "t") << c.name;
    }
}

TEST(MP4CarryOver, SubtitleTrackIsNotAChapterTrack) {
    VelmoraTest::TempDir dir;
    auto path = dir / "s.m4a";
    VelmoraTest::runFFmpeg("-f lavfi -i sine=duration=1 -c:a aac " + VelmoraTest::shellQuote(path.string()));
    Bytes b = VelmoraTest::readBytes(path);
    auto atoms = MP4Reader().readAtoms(path);
    const MP4Atom* moov = findTopLevel(atoms, "moov");
    const MP4Atom* mdat = findTopLevel(atoms, "mdat");
    ASSERT_TRUE(moov && mdat);
    ASSERT_EQ(moov->end(), b.size());

    // A subtitle track whose one sample lies in the media data.
    ChapterList cue;
    cue.append(Chapter(AudioTimestamp(0), "subtitle"));
    auto sub = MP4TextTrackBuilder().buildChapterTrack(cue, 7, 1000, 1000);
    Bytes trak = sub.trak;
    std::string asText(trak.begin(), trak.end());
    std::size_t handler = asText.find("hdlr") + 12; // handler type follows version, flags and pre-defined
    ASSERT_EQ(asText.substr(handler, 4), "text");
    trak[handler] = 's', trak[handler + 1] = 'b', trak[handler + 2] = 't', trak[handler + 3] = 'l';
    mp4text::putBE32(&trak[static_cast<std::size_t>(sub.stcoEntryOffsets[0])],
                     static_cast<std::uint32_t>(mdat->dataOffset));
    mp4text::putBE32(&b[moov->offset], static_cast<std::uint32_t>(moov->size + trak.size()));
    b.insert(b.end(), trak.begin(), trak.end());
    VelmoraTest::writeBytes(path, b);

    AudioFileInfo info;
    info.chapters.append(Chapter(AudioTimestamp(0.5), "real"));
    MP4Writer().write(info, path);

    atoms = MP4Reader().readAtoms(path);
    moov = findTopLevel(atoms, "moov");
    FileReader reader(path);
    int subtitles = 0, texts = 0;
    for (const auto* t : moov->childrenOfType("trak")) {
        auto h = MP4ChapterParser::readHandlerType(*t, reader);
        subtitles += h == "sbtl";
        texts += h == "text";
    }
    reader.close();
    EXPECT_EQ(subtitles, 1);
    EXPECT_EQ(texts, 1);
    auto back = MP4Reader().read(path);
    ASSERT_EQ(back.chapters.count(), 1u);
    EXPECT_EQ(back.chapters[0].title(), "real");
    EXPECT_EQ(back.chapters[0].start(), AudioTimestamp(0.5));
}

TEST(MP4CarryOver, OtherTrackReferencesStay) {
    VelmoraTest::TempDir dir;
    auto path = dir / "r.m4a";
    VelmoraTest::runFFmpeg("-f lavfi -i sine=duration=1 -c:a aac " + VelmoraTest::shellQuote(path.string()));
    AudioFileInfo info;
    info.chapters.append(Chapter(AudioTimestamp(0), "a"));
    MP4Writer().write(info, path);
    // Give the audio track a reference of another type beside its chapter reference (only the
    // padding follows the movie box, so no media moves).
    Bytes b = VelmoraTest::readBytes(path);
    {
        auto before = MP4Reader().readAtoms(path);
        const MP4Atom* moov = findTopLevel(before, "moov");
        ASSERT_TRUE(moov);
        ASSERT_EQ(moov->end() + MP4Writer::kPaddingAfterMovie, b.size());
        const MP4Atom* audioTrak = nullptr;
        for (const auto* t : moov->childrenOfType("trak"))
            if (t->child("tref"))
                audioTrak = t;
        ASSERT_TRUE(audioTrak);
        const MP4Atom* tref = audioTrak->child("tref");
        Bytes sync = box("sync", u32(2));
        for (const MP4Atom* grown : {moov, audioTrak, tref})
            mp4text::putBE32(&b[grown->offset], static_cast<std::uint32_t>(grown->size + sync.size()));
        b.insert(b.begin() + static_cast<long>(tref->dataOffset), sync.begin(), sync.end());
    }
    VelmoraTest::writeBytes(path, b);

    info.chapters = ChapterList();
    info.chapters.append(Chapter(AudioTimestamp(0), "b"));
    MP4Writer().write(info, path);
    auto atoms = MP4Reader().readAtoms(path);
    FileReader reader(path);
    const MP4Atom* audio = nullptr;
    for (const auto* t : findTopLevel(atoms, "moov")->childrenOfType("trak"))
        if (MP4ChapterParser::readHandlerType(*t, reader) == "soun")
            audio = t;
    reader.close();
    ASSERT_TRUE(audio);
    const MP4Atom* tref = audio->child("tref");
    ASSERT_TRUE(tref);
    ASSERT_EQ(tref->children.size(), 2u);
    EXPECT_EQ(tref->children[0].type, "sync");
    EXPECT_EQ(tref->children[1].type, "chap");
    auto back = MP4Reader().read(path);
    ASSERT_EQ(back.chapters.count(), 1u);
    EXPECT_EQ(back.chapters[0].title(), "b");
}
