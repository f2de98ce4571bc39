// Item, duration and chapter reading rules on hand-made files.
#include <gtest/gtest.h>

#include "DurudEzovoz/MP4/MP4Reader.h"
#include "DurudEzovoz/MP4/MP4Text.h"
#include "DurudEzovoz/MP4/MP4TextTrackBuilder.h"
#include "DurudEzovoz/MP4/MP4Writer.h"
#include "DurudEzovoz/Streaming/StreamingError.h"
#include "tests/support/MP4TestSupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

using namespace DurudEzovoz;
using namespace MP4Test;

namespace {

// Builds MP4 boxes byte by byte, writes them as a small file and checks what MP4Reader makes of
// them. Most tests go through readItems, which wraps an item list in its parent boxes, or
// readMoov, which takes the children of the movie box; both write the same file name in the test's
// directory, so each call replaces the file before it. These files hold no audio data. The last
// two tests go further: one writes chapters with MP4Writer into an ffmpeg file, the other lays out
// built text tracks and fills in their chunk offsets by hand.
const Bytes kFtyp = box("ftyp", concat({text("M4A "), u32(0)}));

// The data box holds a four-byte type indicator, a four-byte locale and the value. A two-letter
// text gives a data box of 18 bytes inside an item of 26.
Bytes item(const std::string& type, std::uint32_t indicator, const Bytes& value) {
    return box(type, box("data", concat({u32(indicator), u32(0), value})));
}

// Version 0 layout: version, flags and two dates in the first 12 bytes, then timescale and
// duration. With the 80 bytes after them the payload has its full 100.
Bytes mvhd(std::uint32_t timescale, std::uint32_t duration) {
    return box("mvhd", concat({Bytes(12, 0), u32(timescale), u32(duration), Bytes(80, 0)}));
}

AudioFileInfo readMoov(const VelmoraTest::TempDir& dir, const Bytes& moovChildren) {
    auto path = dir / "f.m4a";
    VelmoraTest::writeBytes(path, concat({kFtyp, box("moov", moovChildren)}));
    return MP4Reader().read(path);
}

// The four zero bytes before the item list are the version and flags of the metadata box.
AudioMetadata readItems(const VelmoraTest::TempDir& dir, const Bytes& items) {
    return readMoov(dir, box("udta", box("meta", concat({u32(0), box("ilst", items)})))).metadata;
}

} // namespace

TEST(MP4MetadataReading, KeyedItemsFillWhatTheListLeavesEmpty) {
    VelmoraTest::TempDir dir;
    auto keyedMeta = [](const std::vector<std::string>& keys, const Bytes& items) {
        // After version and flags comes the number of keys. Each entry then holds its own size,
        // the namespace and the name, so "title" takes 8 + 5 = 13 bytes.
        Bytes table = concat({u32(0), u32(static_cast<std::uint32_t>(keys.size()))});
        for (const auto& k : keys)
            table = concat({table, u32(static_cast<std::uint32_t>(8 + k.size())), text("mdta"), text(k)});
        Bytes hdlr = box("hdlr", concat({u32(0), u32(0), text("mdta"), Bytes(12, 0), Bytes{0}}));
        return box("meta", concat({u32(0), hdlr, box("keys", table), box("ilst", items)}));
    };
    // Built by hand because the box type is a number here, the 1-based place in the key table. The
    // size counts 8 bytes of item header, 8 of data header and 8 of indicator and locale: "Keyed"
    // gives 29.
    auto keyed = [](std::uint32_t index, const std::string& value) {
        return concat({u32(static_cast<std::uint32_t>(24 + value.size())), u32(index),
                       box("data", concat({u32(1), u32(0), text(value)}))});
    };
    const std::string nam = "\xA9nam";
    // Keys bare or under Apple's prefix; an index past the table or a key naming no field is no field.
    auto m =
        readMoov(dir, box("udta", keyedMeta({"com.apple.quicktime.title", "date", "mykey", "artist"},
                                            concat({keyed(1, "Keyed"), keyed(2, "2019-05-01"), keyed(3, "x"),
                                                    keyed(9, "y"), keyed(4, "First"), keyed(4, "Second")}))))
            .metadata;
    EXPECT_EQ(m.title, "Keyed");
    EXPECT_EQ(m.year, 2019);
    // Two items use key 4, and the first one wins.
    EXPECT_EQ(m.artist, "First");
    EXPECT_TRUE(m.customTextFields.empty());
    // The list's own item wins over a keyed one, in the same box or in an item list of its own.
    EXPECT_EQ(readMoov(dir, box("udta",
                                keyedMeta({"title"}, concat({keyed(1, "Keyed"), item(nam, 1, text("Own"))}))))
                  .metadata.title,
              "Own");
    EXPECT_EQ(
        readMoov(dir,
                 box("udta", concat({keyedMeta({"title"}, keyed(1, "Keyed")),
                                     box("meta", concat({u32(0), box("ilst", item(nam, 1, text("Own")))}))})))
            .metadata.title,
        "Own");
}

TEST(MP4MetadataReading, ItemRules) {
    VelmoraTest::TempDir dir;
    // The literals for the artist and the date are split because A and d are hex digits and would
    // be taken into the escape.
    const std::string nam = "\xA9nam",
                      art = "\xA9"
                            "ART",
                      day = "\xA9"
                            "day",
                      gen = "\xA9gen";
    // An empty text counts as no value, not as an empty string.
    EXPECT_EQ(readItems(dir, item(nam, 1, {})).title, std::nullopt);
    // Indicator 2 means UTF-16 big-endian. The next check gives the same four bytes indicator 1,
    // UTF-8, and they stay four characters, zeros included.
    EXPECT_EQ(readItems(dir, item(nam, 2, {0, 'H', 0, 'i'})).title, "Hi");
    EXPECT_EQ(readItems(dir, item(nam, 1, {0, 'H', 0, 'i'})).title, std::string("\0H\0i", 4));
    // 0xC3 opens a two-byte sequence that 0x28 cannot finish. One such item leaves the field
    // empty, even though the item before it is valid.
    EXPECT_EQ(readItems(dir, concat({item(art, 1, text("A")), item(art, 1, {0xC3, 0x28})})).artist,
              std::nullopt);
    // The number is in the third and fourth byte and the total in the next two, here 5 of 12. A
    // number of 0 means none, and a value of four bytes is too short even though it holds a 5.
    EXPECT_EQ(readItems(dir, item("trkn", 0, {0, 0, 0, 5, 0, 12, 0, 0})).trackNumber, 5);
    EXPECT_EQ(readItems(dir, item("trkn", 0, {0, 0, 0, 0, 0, 12, 0, 0})).trackNumber, std::nullopt);
    EXPECT_EQ(readItems(dir, item("trkn", 0, {0, 0, 0, 5})).trackNumber, std::nullopt);
    // The code is the ID3v1 genre index plus one: 1 is index 0, Blues, and 80 is index 79, Hard
    // Rock. 192 is the last that has a name.
    EXPECT_EQ(readItems(dir, item("gnre", 0, {0, 1})).genre, "Blues");
    EXPECT_EQ(readItems(dir, item("gnre", 0, {0, 80})).genre, "Hard Rock");
    EXPECT_EQ(readItems(dir, item("gnre", 0, {0, 192})).genre, "Psybient");
    EXPECT_EQ(readItems(dir, item("gnre", 0, {0, 193})).genre, std::nullopt);
    // The text genre beats the code whichever of the two comes first.
    EXPECT_EQ(readItems(dir, concat({item("gnre", 0, {0, 1}), item(gen, 1, text("Own"))})).genre, "Own");
    EXPECT_EQ(readItems(dir, concat({item(gen, 1, text("Own")), item("gnre", 0, {0, 1})})).genre, "Own");
    // A tempo of 0 is kept as a value, unlike a track number of 0.
    EXPECT_EQ(readItems(dir, item("tmpo", 21, {0, 0})).bpm, 0);
    Bytes png = {0x89, 'P', 'N', 'G', 1, 2};
    // The declared type, 13 for JPEG, beats the PNG signature in the bytes. With type 0 the
    // signature decides, and a GIF gives no artwork.
    EXPECT_EQ(readItems(dir, item("covr", 13, png)).artwork, Artwork(png, ArtworkFormat::jpeg));
    EXPECT_EQ(readItems(dir, item("covr", 0, png)).artwork, Artwork(png, ArtworkFormat::png));
    EXPECT_EQ(readItems(dir, item("covr", 0, text("GIF89a"))).artwork, std::nullopt);
    EXPECT_EQ(readItems(dir, item(day, 1, text("2019-06-01"))).year, 2019);
    // Two digits are taken as they stand and not widened to a century; in the next check a leading
    // minus is part of the number.
    EXPECT_EQ(readItems(dir, item(day, 1, text("19"))).year, 19);
    EXPECT_EQ(readItems(dir, item(day, 1, text("-123"))).year, -123);
    EXPECT_EQ(readItems(dir, item(day, 1, text("abcd"))).year, std::nullopt);

    // The two name parts are joined with a colon to form the key, here "M:N". Without a name box
    // the item gives no field at all.
    Bytes freeform = box(
        "----", concat({box("mean", concat({u32(0), text("M")})), box("name", concat({u32(0), text("N")})),
                        box("data", concat({u32(1), u32(0), text("V")}))}));
    EXPECT_EQ(readItems(dir, freeform).customTextFields, (std::map<std::string, std::string>{{"M:N", "V"}}));
    Bytes noName = box("----", concat({box("mean", concat({u32(0), text("M")})),
                                       box("data", concat({u32(1), u32(0), text("V")}))}));
    EXPECT_TRUE(readItems(dir, noName).customTextFields.empty());
}

TEST(MP4MetadataReading, PayloadClaimsBeyondTheFileAreTypedErrors) {
    VelmoraTest::TempDir dir;
    for (const std::string type : {"covr", "\xA9nam", "trkn", "----"}) {
        // The inner box claims almost 4 GiB in a file of well under a hundred bytes. The read must
        // end in a StreamingError; skipping the item quietly would fail the test. The free-form
        // variant puts the claim on its name box, after a valid mean box.
        Bytes claim = box(type, concat({u32(0xFFFFFFF0), text("data"), u32(13), u32(0)}));
        if (type == "----")
            claim = box(type, concat({box("mean", concat({u32(0), text("m")})), u32(0xFFFFFFF0), text("name"),
                                      u32(0)}));
        EXPECT_THROW(readItems(dir, claim), StreamingError) << type;
    }
}

TEST(MP4MetadataReading, LyricsItem) {
    VelmoraTest::TempDir dir;
    const std::string lyr = "\xA9lyr";
    // One item fills both fields: the whole text as plain lyrics and its parsed lines as a timed
    // set. LRC text names no language here, hence "und".
    auto lrc = readItems(dir, item(lyr, 1, text("[00:01.00]line")));
    EXPECT_EQ(lrc.unsynchronizedLyrics, "[00:01.00]line");
    ASSERT_EQ(lrc.synchronizedLyrics.size(), 1u);
    EXPECT_EQ(lrc.synchronizedLyrics[0].language, "und");
    EXPECT_EQ(lrc.synchronizedLyrics[0].lines[0].time, AudioTimestamp(1));
    auto plain = readItems(dir, item(lyr, 1, text("just words")));
    EXPECT_EQ(plain.unsynchronizedLyrics, "just words");
    EXPECT_TRUE(plain.synchronizedLyrics.empty());
    // TTML is recognised despite the blank lines and spaces before it, and its two-letter "de"
    // comes back as the three-letter "deu".
    auto ttml = readItems(
        dir, item(lyr, 1,
                  text("\n\n  <tt xmlns=\"http://www.w3.org/ns/ttml\" xml:lang=\"de\"><body><div><p "
                       "begin=\"2s\">x</p></div></body></tt>")));
    ASSERT_EQ(ttml.synchronizedLyrics.size(), 1u);
    EXPECT_EQ(ttml.synchronizedLyrics[0].language, "deu");
}

TEST(MP4MetadataReading, DurationAndEmptyMetadata) {
    VelmoraTest::TempDir dir;
    // 441000 units at 44100 a second make 10 s.
    auto info = readMoov(dir, mvhd(44100, 441000));
    ASSERT_TRUE(info.duration);
    EXPECT_EQ(*info.duration, AudioTimestamp(10));
    EXPECT_EQ(info.metadata, AudioMetadata());
    // A timescale of 0 gives no duration, since there is nothing to divide by.
    EXPECT_FALSE(readMoov(dir, mvhd(0, 441000)).duration);
    // Version 1 uses 64-bit dates and duration, so the duration ends at byte 32 of the payload.
    // These 28 bytes stop short of that, and the duration stays empty.
    EXPECT_FALSE(readMoov(dir, box("mvhd", concat({Bytes{1, 0, 0, 0}, Bytes(24, 0)}))).duration);
    EXPECT_TRUE(readMoov(dir, box("mvhd", concat({Bytes(12, 0), u32(10), u32(20), Bytes(80, 0)}))).duration);
}

TEST(MP4ChapterReading, NeroList) {
    VelmoraTest::TempDir dir;
    auto chpl = [](const Bytes& payload) { return box("udta", box("chpl", payload)); };
    Bytes head = Bytes{1, 0, 0, 0, 0, 0, 0, 0};
    // The start counts units of 100 ns and the title length is a single byte, so a title in this
    // form has at most 255 bytes.
    auto entry = [](std::uint64_t start, const std::string& title) {
        return concat({u64(start), Bytes{static_cast<std::uint8_t>(title.size())}, text(title)});
    };
    // 1200000000 units are 120 s and 600000000 are 60 s. The chapters keep the order of the list
    // and are not sorted by time, and the empty second title becomes "Chapter 2".
    auto c = readMoov(dir, chpl(concat({head, Bytes{3}, entry(1200000000, "B"), entry(0, ""),
                                        entry(600000000, "Intro")})))
                 .chapters;
    ASSERT_EQ(c.count(), 3u);
    EXPECT_EQ(c[0].start(), AudioTimestamp(120));
    EXPECT_EQ(c[1].title(), "Chapter 2");
    EXPECT_EQ(c[2].title(), "Intro");
    EXPECT_EQ(c[2].start(), AudioTimestamp(60));
    EXPECT_TRUE(readMoov(dir, chpl(concat({head, Bytes{1}}))).chapters.isEmpty());
    // The count is only an upper limit: three announced with two present gives two, and one
    // announced with two present gives one.
    EXPECT_EQ(readMoov(dir, chpl(concat({head, Bytes{3}, entry(5, "a"), entry(6, "b")}))).chapters.count(),
              2u);
    EXPECT_EQ(readMoov(dir, chpl(concat({head, Bytes{1}, entry(5, "a"), entry(6, "b")}))).chapters.count(),
              1u);
    // The second entry announces 20 title bytes where 10 are left. It is dropped, and the complete
    // entry before it stays.
    EXPECT_EQ(readMoov(dir, chpl(concat({head, Bytes{2}, entry(5, "a"), u64(1), Bytes{20}, Bytes(10, 'x')})))
                  .chapters.count(),
              1u);
    try {
        readMoov(dir, chpl(concat({head, Bytes{1}, u64(0), Bytes{2, 0xC3, 0x28}})));
        FAIL();
    } catch (const BinaryReaderError& e) {
        // The offset counts from the start of the payload: 8 bytes of head, 1 of count, 8 of start
        // time and 1 of title length put the bad title at 18.
        EXPECT_EQ(e.offset(), 18);
    }
}

TEST(MP4ChapterReading, WrittenChaptersRoundTrip) {
    // Times, titles, links and pictures (including chapters without one, and a first chapter after 0)
    // come back as written; the text track wins over the Nero list.
    VelmoraTest::TempDir dir;
    auto path = dir / "c.m4a";
    VelmoraTest::runFFmpeg("-f lavfi -i sine=duration=3 -c:a aac " + VelmoraTest::shellQuote(path.string()));
    // Only the first bytes look like a picture. That is enough here, since the pictures are
    // compared as bytes and not decoded.
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 9, 9};
    Bytes png = {0x89, 'P', 'N', 'G', 7};
    ChapterList chapters;
    chapters.append(
        Chapter(AudioTimestamp(0.123), "A", std::nullopt, std::nullopt, Artwork(png, ArtworkFormat::png)));
    chapters.append(Chapter(AudioTimestamp(1.001), "", std::nullopt, URL::parse("https://x.y/z")));
    chapters.append(
        Chapter(AudioTimestamp(2.5), "C", std::nullopt, std::nullopt, Artwork(jpeg, ArtworkFormat::jpeg)));
    AudioFileInfo info;
    info.chapters = chapters;
    // The second round writes over a file that already has chapters, so the old ones must be
    // replaced and not added to.
    for (int round = 0; round < 2; ++round) {
        MP4Writer().write(info, path);
        auto back = MP4Reader().read(path).chapters;
        ASSERT_EQ(back.count(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(back[i].start(), chapters[i].start()) << i;
            EXPECT_EQ(back[i].artwork(), chapters[i].artwork()) << i;
            EXPECT_EQ(back[i].url(), chapters[i].url()) << i;
        }
        EXPECT_EQ(back[0].title(), "A");
        EXPECT_EQ(back[1].title(), "Chapter"); // an empty title is stored with length 0
        info = MP4Reader().read(path);
        // The original list is put back because the one just read has "Chapter" where the title
        // was empty, and the comparison expects the same input in both rounds.
        info.chapters = chapters;
    }
}

TEST(MP4ChapterReading, TwoTextTracksMergeTitlesAndLinks) {
    VelmoraTest::TempDir dir;
    MP4TextTrackBuilder builder;
    ChapterList titles, links;
    titles.append(Chapter(AudioTimestamp(0), "First"));
    titles.append(Chapter(AudioTimestamp(60), "Second"));
    titles.append(Chapter(AudioTimestamp(65), "Third"));
    // 0.4 ms is less than one unit at 1000 a second, so this link is not at exactly the time of
    // the first title when given, yet it has to join it.
    links.append(Chapter(AudioTimestamp(0.0004), "x", std::nullopt, URL::parse("https://a.example/1")));
    links.append(Chapter(AudioTimestamp(61.5), "y", std::nullopt, URL::parse("https://a.example/2")));
    // The track id has to match the chapter reference in the audio track below, and 1000 and
    // 100000 are the numbers given to the movie header.
    auto t2 = builder.buildChapterTrack(titles, 2, 1000, 100000);
    auto t3 = builder.buildChapterTrack(links, 3, 1000, 100000);
    auto hdlr = box("hdlr", concat({u32(0), u32(0), text("soun"), Bytes(13, 0)}));
    // The version 0 track header holds the track id after 12 bytes. The reference to tracks 2 and
    // 3 is what makes the reader treat them as chapter tracks.
    Bytes audio = box("trak", concat({box("tkhd", concat({Bytes(12, 0), u32(1), Bytes(68, 0)})),
                                      builder.buildTrefChap({2, 3}), box("mdia", hdlr)}));
    Bytes moovBody = concat({mvhd(1000, 100000), audio, t2.trak, t3.trak});
    Bytes moov = box("moov", moovBody);
    // Chunk offsets count from the start of the file, and the samples begin after the 8-byte
    // header of the data box. The size of the movie box is final here, since patching overwrites
    // bytes in place.
    std::size_t dataStart = kFtyp.size() + moov.size() + 8;
    // Patch the slots: track 2's samples first, then track 3's.
    std::size_t base2 = 8 + mvhd(1000, 100000).size() + audio.size();
    std::size_t base3 = base2 + t2.trak.size();
    std::uint64_t at = dataStart;
    // The size is added before k moves on, so each slot gets the end of the sample before it: with
    // sizes 10 and 12 the slots hold dataStart and dataStart + 10.
    for (std::size_t k = 0; k < t2.sampleSizes.size(); at += t2.sampleSizes[k], ++k)
        mp4text::putBE32(&moov[base2 + static_cast<std::size_t>(t2.stcoEntryOffsets[k])],
                         static_cast<std::uint32_t>(at));
    // `at` carries on from the loop above, so this works only while track 3's samples follow track
    // 2's directly in the data box.
    for (std::size_t k = 0; k < t3.sampleSizes.size(); at += t3.sampleSizes[k], ++k)
        mp4text::putBE32(&moov[base3 + static_cast<std::size_t>(t3.stcoEntryOffsets[k])],
                         static_cast<std::uint32_t>(at));
    auto path = dir / "merge.m4a";
    VelmoraTest::writeBytes(path, concat({kFtyp, moov, box("mdat", concat({t2.sampleData, t3.sampleData}))}));
    auto c = MP4Reader().read(path).chapters;
    ASSERT_EQ(c.count(), 3u);
    // The times and titles come from the first track, and the second adds only its links. Its
    // titles "x" and "y" do not appear, and its two entries make no chapters of their own.
    EXPECT_EQ(c[0].title(), "First");
    EXPECT_EQ(c[0].url(), URL::parse("https://a.example/1"));
    EXPECT_EQ(c[1].url(), URL::parse("https://a.example/2")); // 1500 ms away
    EXPECT_FALSE(c[2].url());                                 // 3500 ms away
}
