// M4A files as other taggers write them (mutagen, ffmpeg), changed through the engine and judged by
// the peers (mutagen, TagLib, ffprobe): only the changed field may read differently, every value
// and every cover stays, and the audio samples stay.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "DurudEzovoz/Engine/DurudEzovozEngine.h"
#include "DurudEzovoz/MP4/MP4ChapterParser.h"
#include "DurudEzovoz/MP4/MP4Reader.h"
#include "KestruneSupport/FileHashing.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ID3TestSupport.h"
#include "tests/support/MP4TestSupport.h"
#include "tests/support/PeerReaders.h"
#include "tests/support/TempDir.h"

using namespace DurudEzovoz;
using VelmoraTest::TagView;

namespace {

// Builds files with ffmpeg, reshapes some of them with mutagen or by patching bytes, and changes
// them through the engine. The usual path is to read the file, edit the returned info, and hand
// engine.modify as a callback to expectOnlyKeysChange with the peer keys that may differ; the file
// is then read again and compared with the edited info. The helpers that patch bytes keep box
// sizes and chunk offsets valid, either by replacing a box type with another of four letters or by
// correcting the enclosing sizes.
DurudEzovozEngine appEngine() {
    Configuration c;
    c.validateBeforeWriting = false;
    return DurudEzovozEngine(c);
}

// Two digits for each byte, zero padded, because Python's bytes.fromhex needs whole pairs: 0x0a,
// 0xff gives "0aff".
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string h;
    for (auto b : bytes)
        h += fmt::format("{:02x}", b);
    return h;
}

// The tone is input 0, so a file named in `inputs` becomes input 1. That is why callers write
// "-map 0 -map 1" or "-map_chapters 1" in `output`.
std::filesystem::path m4a(const std::filesystem::path& dir, const std::string& name,
                          const std::string& inputs = "", const std::string& output = "") {
    auto path = dir / name;
    VelmoraTest::runFFmpeg("-f lavfi -i sine=frequency=330:duration=3 " + inputs + " -c:a aac -b:a 96k " +
                           output + " " + VelmoraTest::shellQuote(path.string()));
    return path;
}

} // namespace

namespace {

// What the many-valued fixture holds, as mutagen writes it.
std::string itemsScript(const std::vector<std::uint8_t>& jpeg, const std::vector<std::uint8_t>& png) {
    // The raw string starts with the quote and bracket that close the second fromhex call. Its
    // backslashes reach Python untouched, so the \xa9 and \n in it are Python's escapes and not
    // C++'s. The script uses `path` without setting it, so it has to be defined before the script
    // runs.
    return "jpeg = bytes.fromhex('" + hex(jpeg) + "')\npng = bytes.fromhex('" + hex(png) + R"(')
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm, AtomDataType
f = MP4(path)
f['\xa9nam'] = ['Old']
f['\xa9ART'] = ['One', 'Two']
f['\xa9gen'] = ['House', 'Techno']
f['\xa9day'] = ['2021-05-17']
f['covr'] = [MP4Cover(jpeg, MP4Cover.FORMAT_JPEG), MP4Cover(png, MP4Cover.FORMAT_PNG)]
f['----:com.apple.iTunes:ARTISTS'] = [MP4FreeForm(b'One'), MP4FreeForm(b'Two')]
f['----:com.apple.iTunes:BINARY'] = [MP4FreeForm(b'\x00\x01raw', dataformat=AtomDataType.IMPLICIT)]
f['trkn'] = [(3, 12)]
f['tmpo'] = [128]
f['cpil'] = True
f['\xa9lyr'] = ['[ar:Artist]\n[ti:Title]\n[00:01.00]One\n[00:02.50]Two']
f.save()
)";
}

const std::vector<std::string> kTitleKeys = {"ffprobe.format.tags.title", "mutagen.\xC2\xA9nam",
                                             "taglib.item.\xC2\xA9nam", "taglib.property.TITLE"};

// The list is taken by value, so the caller's keys are extended in a copy and kTitleKeys stays as
// it is.
std::vector<std::string> withTitle(std::vector<std::string> more) {
    more.insert(more.end(), kTitleKeys.begin(), kTitleKeys.end());
    return more;
}

} // namespace

TEST(MP4PeerReadback, ItemsKeepEveryValueCoverDateAndDataType) {
    VelmoraTest::TempDir dir;
    const auto jpeg = MP4Test::makeImage(dir.path(), "a.jpg", "red", 32, 32);
    const auto png = MP4Test::makeImage(dir.path(), "b.png", "blue", 16, 16);
    const auto newCover = MP4Test::makeImage(dir.path(), "c.png", "yellow", 24, 24);
    struct Case {
        std::string name;
        std::function<void(AudioFileInfo&)> change;
        // Peer keys that are allowed to read differently after the change.
        std::vector<std::string> changedKeys;
        // May be left empty, as in the title case; the loop tests it before calling, because
        // calling an empty std::function throws.
        std::function<void(const TagView& after)> check;
    };
    const std::string lyr = "\xC2\xA9lyr";
    const std::vector<Case> cases = {
        {"title", [](AudioFileInfo& i) { i.metadata.title = "New"; }, kTitleKeys, {}},
        {"front cover (the second cover stays behind it)",
         [&](AudioFileInfo& i) { i.metadata.artwork = Artwork(newCover, ArtworkFormat::png); },
         {"mutagen.covr", "taglib.item.covr"},
         [&](const TagView& after) {
             // The new picture takes the place of the JPEG at the front and the old PNG stays
             // second. Both are PNG now, so both read as type 14.
             EXPECT_EQ(after.at("mutagen.covr"),
                       "cover(14) sha256:" + KestruneSupport::sha256Hex(newCover) +
                           " | cover(14) sha256:" + KestruneSupport::sha256Hex(png));
         }},
        {"year (the full date gives way to the new year)",
         [](AudioFileInfo& i) { i.metadata.year = 2022; },
         {"ffprobe.format.tags.date",
          "mutagen.\xC2\xA9"
          "day",
          "taglib.item.\xC2\xA9"
          "day",
          "taglib.property.DATE"},
         [](const TagView& after) {
             // The literal is split because a hex escape takes in every hex digit that follows,
             // and the "da" of "day" would be read as part of it.
             EXPECT_EQ(after.at("mutagen.\xC2\xA9"
                                "day"),
                       "'2022'");
         }},
        {"a free-form value of the implicit type keeps that type",
         [](AudioFileInfo& i) { i.metadata.customTextFields["com.apple.iTunes:BINARY"] = "changed"; },
         {"ffprobe.format.tags.BINARY", "mutagen.----:com.apple.iTunes:BINARY",
          "taglib.item.----:com.apple.iTunes:BINARY"},
         [](const TagView& after) {
             // The number in brackets is the data type. The fixture wrote this value with
             // mutagen's IMPLICIT, which is 0; a write that made it UTF-8 text would show 1.
             EXPECT_EQ(after.at("mutagen.----:com.apple.iTunes:BINARY"), "freeform(0) b'changed'");
         }},
        {"timed lyrics keep their LRC header lines",
         [](AudioFileInfo& i) {
             // Changes "Two" to "Deux". The at calls throw if the item was not parsed into a timed
             // set of at least two lines.
             i.metadata.synchronizedLyrics.at(0).lines.at(1).text = "Deux";
             // The plain text is the item's whole text, headers and all.
             i.metadata.unsynchronizedLyrics = "[ar:Artist]\n[ti:Title]\n[00:01.00]One\n[00:02.50]Deux";
         },
         {"ffprobe.format.tags.lyrics", "mutagen." + lyr, "taglib.item." + lyr, "taglib.property.LYRICS"},
         [&](const TagView& after) {
             // The view shows the Python form of the string, so each line break appears as a
             // backslash and an n.
             EXPECT_EQ(after.at("mutagen." + lyr),
                       "'[ar:Artist]\\n[ti:Title]\\n[00:01.00]One\\n[00:02.50]Deux'");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index comes from the address of the element, which works only while c is a reference
        // into the vector. It gives every case a file of its own, items0.m4a and up.
        auto file = m4a(dir.path(), fmt::format("items{}.m4a", &c - cases.data()));
        VelmoraTest::runMutagen(file, itemsScript(jpeg, png));
        auto engine = appEngine();
        AudioFileInfo info = engine.read(file);
        // The model holds the first value of each item.
        EXPECT_EQ(info.metadata.artist, "One");
        // Cut from the stored date 2021-05-17. The full date stays in the file unless the year is
        // changed, as the title case shows by not listing the date keys.
        EXPECT_EQ(info.metadata.year, 2021);
        // Fatal, because the next line dereferences the artwork.
        ASSERT_TRUE(info.metadata.artwork);
        // Of the two covers the JPEG was stored first, so it is the one the model shows.
        EXPECT_EQ(info.metadata.artwork->data(), jpeg);
        EXPECT_EQ(info.metadata.customTextFields.at("com.apple.iTunes:ARTISTS"), "One");
        c.change(info);
        // The write is passed in as a callback so that the peers can be read on both sides of it.
        const TagView after =
            VelmoraTest::expectOnlyKeysChange(file, c.changedKeys, [&] { engine.modify(info, file); });
        // Compares the whole metadata, so a field that the write lost or altered shows up even if
        // the case does not name it.
        EXPECT_EQ(engine.read(file).metadata, info.metadata);
        if (c.check)
            c.check(after);
    }
}

TEST(MP4PeerReadback, MetadataKeyedThroughAnMdtaTableStaysReadable) {
    // ffmpeg keys its metadata through an "mdta" table on request: title, mykey and encoder are
    // items 1, 2 and 3, in the only meta box, the one mutagen and TagLib read.
    const std::string keyedTitle("mutagen.\0\0\0\1", 12);
    struct Case {
        std::string name;
        std::function<void(AudioFileInfo&)> change;
        std::vector<std::string> changedKeys;
        // Values expected after the write. An empty artist means that the case does not look at
        // it.
        std::string title, artist;
    };
    // The first case adds an ordinary artist item and leaves the keyed ones alone. The second
    // lists the keyed title together with the ordinary title keys, so both forms may change.
    const std::vector<Case> cases = {
        {"a field without a key gets an item of its own beside the keyed ones",
         [](AudioFileInfo& i) { i.metadata.artist = "Someone"; },
         {"ffprobe.format.tags.artist",
          "mutagen.\xC2\xA9"
          "ART",
          "taglib.item.\xC2\xA9"
          "ART",
          "taglib.property.ARTIST"},
         "Keyed",
         "Someone"},
        {"a keyed field changes under its key too", [](AudioFileInfo& i) { i.metadata.title = "Renamed"; },
         withTitle({keyedTitle, "taglib.item."}), "Renamed", ""},
    };
    VelmoraTest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = m4a(dir.path(), fmt::format("mdta{}.m4a", &c - cases.data()),
                        "-movflags use_metadata_tags -metadata title=Keyed -metadata mykey=val");
        auto engine = appEngine();
        AudioFileInfo info = engine.read(file);
        EXPECT_EQ(info.metadata.title, "Keyed");
        c.change(info);
        const TagView after =
            VelmoraTest::expectOnlyKeysChange(file, c.changedKeys, [&] { engine.modify(info, file); });
        EXPECT_EQ(after.count("ffprobe.error"), 0u);
        // The value of mykey is tied to its name only by an index into the key table, so it reads
        // back under that name only if items and table still agree after the write.
        EXPECT_EQ(after.at("ffprobe.format.tags.mykey"), "val");
        EXPECT_EQ(after.at("ffprobe.format.tags.title"), c.title);
        // keyedTitle ends in the four raw bytes of index 1. Its length is given as 12, 8 for
        // "mutagen." and 4 for the index, because a C string would stop at the first zero.
        EXPECT_EQ(after.at(keyedTitle), "'" + c.title + "'");
        // The renaming case has no artist, and at would throw for a key that is not there.
        if (!c.artist.empty()) {
            EXPECT_EQ(after.at("ffprobe.format.tags.artist"), c.artist);
        }
        EXPECT_EQ(engine.read(file).metadata, info.metadata);
    }
}

TEST(MP4PeerReadback, ChapterTrackWithSeveralSamplesPerChunkIsReadAndKept) {
    VelmoraTest::TempDir dir;
    auto chapters = dir / "chapters.txt";
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // ffmpeg reads it. The last chapter ends at 2.5 s while the tone lasts 3 s, which tells a
    // stored end from the end of the file.
    std::ofstream(chapters) << ";FFMETADATA1\n"
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n"
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=2500\ntitle=Three\n";
    auto file = m4a(dir.path(), "chapters.m4a", "-i " + VelmoraTest::shellQuote(chapters.string()),
                    "-map 0 -map_chapters 1");
    // Only the QuickTime chapter track: the Nero list that ffmpeg writes beside it is blanked out.
    auto bytes = VelmoraTest::readBytes(file);
    std::string s(bytes.begin(), bytes.end());
    auto chpl = s.find("chpl");
    ASSERT_NE(chpl, std::string::npos);
    // "free" is as long as "chpl", so no size or offset changes, and readers skip a box of that
    // type.
    std::copy_n("free", 4, bytes.begin() + static_cast<long>(chpl));
    VelmoraTest::writeBytes(file, bytes);

    auto engine = appEngine();
    AudioFileInfo info = engine.read(file);
    // Fatal, because the loop below indexes three chapters.
    ASSERT_EQ(info.chapters.count(), 3u);
    const double starts[] = {0, 1, 2}, ends[] = {1, 2, 2.5};
    const char* titles[] = {"One", "Two", "Three"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(info.chapters[i].title(), titles[i]);
        EXPECT_EQ(info.chapters[i].start(), AudioTimestamp(starts[i]));
        EXPECT_EQ(info.chapters[i].end(), AudioTimestamp(ends[i])) << "the last one too: its end is given";
    }
    info.metadata.title = "New";
    // ffprobe reads the same chapters, ends included; mutagen, which reads only a Nero list, still
    // finds none: the write adds no chapter form the file did not have.
    const TagView after =
        VelmoraTest::expectOnlyKeysChange(file, kTitleKeys, [&] { engine.modify(info, file); });
    EXPECT_EQ(after.count("mutagen.chapter0"), 0u);
    EXPECT_EQ(after.at("ffprobe.chapters.chapter.2.tags.title"), "Three");
    AudioFileInfo back = engine.read(file);
    ASSERT_EQ(back.chapters.count(), 3u);
    // The end of 2.5 s has to come through the write as well, without being stretched to the end
    // of the audio.
    EXPECT_EQ(back.chapters[2].end(), AudioTimestamp(2.5));
}

namespace {

// Renames the first box of `type` inside the first box of `within` (blanking it for readers).
void renameBox(const std::filesystem::path& file, const std::string& within, const std::string& type,
               const std::string& to) {
    auto bytes = VelmoraTest::readBytes(file);
    std::string s(bytes.begin(), bytes.end());
    // Looks for the letters and does not parse boxes, so the first match after `within` is taken.
    // If `within` is not found the search starts at npos and finds nothing either, and the
    // assertions below stop before any byte is touched.
    auto at = s.find(type, s.find(within));
    ASSERT_NE(s.find(within), std::string::npos);
    ASSERT_NE(at, std::string::npos);
    // Copies exactly four characters, so `to` must hold at least that many. Box sizes stay as they
    // are.
    std::copy_n(to.begin(), 4, bytes.begin() + static_cast<long>(at));
    VelmoraTest::writeBytes(file, bytes);
}

// The first stream of the type as ffmpeg exports it (subtitles as SRT).
std::string exportedSubtitles(const std::filesystem::path& file, const std::filesystem::path& dir) {
    auto out = dir / "exported.srt";
    // The test exports twice to the same name, and -y lets the second run overwrite the first
    // without asking.
    VelmoraTest::runFFmpeg("-i " + VelmoraTest::shellQuote(file.string()) + " -map 0:s:0 -f srt -y " +
                           VelmoraTest::shellQuote(out.string()));
    auto bytes = VelmoraTest::readBytes(out);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

TEST(MP4PeerReadback, SubtitleTrackIsNoChapterTrack) {
    VelmoraTest::TempDir dir;
    auto srt = dir / "lines.srt";
    std::ofstream(srt)
        << "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nWorld\n";
    // Both inputs are mapped, so the subtitles become a track of their own beside the audio.
    auto file = m4a(dir.path(), "subtitled.m4a", "-i " + VelmoraTest::shellQuote(srt.string()),
                    "-map 0 -map 1 -c:s mov_text");
    const std::string lines = exportedSubtitles(file, dir.path());
    // Without this an export that was empty both times would pass the comparison further down.
    ASSERT_NE(lines.find("World"), std::string::npos);

    auto engine = appEngine();
    AudioFileInfo info = engine.read(file);
    EXPECT_TRUE(info.chapters.isEmpty()) << "no chapter reference names the subtitle track";
    info.metadata.title = "New";
    const TagView after =
        VelmoraTest::expectOnlyKeysChange(file, kTitleKeys, [&] { engine.modify(info, file); });
    EXPECT_EQ(after.count("ffprobe.chapters.chapter.0.start_time"), 0u);
    // The SRT text carries the cue times as well as the words, so a shifted sample time would show
    // here too.
    EXPECT_EQ(exportedSubtitles(file, dir.path()), lines);
    EXPECT_TRUE(engine.read(file).chapters.isEmpty());
}

TEST(MP4PeerReadback, ChapterFormsStayAsTheFileHasThem) {
    VelmoraTest::TempDir dir;
    auto chapters = dir / "chapters.txt";
    std::ofstream(chapters) << ";FFMETADATA1\n"
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2500\ntitle=Two\n";
    struct Case {
        std::string name;
        std::string within, type; // the box blanked out of ffmpeg's file, which has both forms
        bool track, list;         // the forms the file keeps
    };
    // ffmpeg writes both forms, and each case blanks one of them: the list by its own box type,
    // the track by the reference that names it.
    const Case cases[] = {
        {"chapter track only", "udta", "chpl", true, false},
        {"Nero list only (the text track, no longer named, stays as a text track)", "tref", "chap", false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = m4a(dir.path(), fmt::format("forms{}.m4a", &c - cases),
                        "-i " + VelmoraTest::shellQuote(chapters.string()), "-map 0 -map_chapters 1");
        // Done before the engine first reads the file, so the engine meets only the form that is
        // left.
        renameBox(file, c.within, c.type, "free");
        auto engine = appEngine();
        AudioFileInfo info = engine.read(file);
        ASSERT_EQ(info.chapters.count(), 2u);
        EXPECT_EQ(info.chapters[1].title(), "Two");
        info.metadata.title = "New";
        VelmoraTest::expectOnlyKeysChange(file, kTitleKeys, [&] { engine.modify(info, file); });

        auto atoms = MP4Reader().readAtoms(file);
        const MP4Atom* moov = findTopLevel(atoms, "moov");
        ASSERT_TRUE(moov);
        FileReader reader(file);
        // Checked in both directions: the form that was left must still be there, and the blanked
        // one must not have come back.
        EXPECT_EQ(!MP4ChapterParser::findChapTrackIDs(*moov, reader).empty(), c.track);
        reader.close();
        EXPECT_EQ(moov->find("udta.chpl") != nullptr, c.list);
        AudioFileInfo back = engine.read(file);
        ASSERT_EQ(back.chapters.count(), 2u);
        EXPECT_EQ(back.chapters[1].title(), "Two");
        EXPECT_EQ(back.chapters[1].start(), AudioTimestamp(1));
    }
}

namespace {

// Turns the file's metadata box into QuickTime's form, which has no version and flags before its
// handler box. The movie box must be the file's last box, so that no chunk offset moves.
void dropMetaVersionAndFlags(const std::filesystem::path& file) {
    auto bytes = VelmoraTest::readBytes(file);
    std::string s(bytes.begin(), bytes.end());
    // A box starts with a four-byte size and its type follows, so the start lies four bytes before
    // the match. The check is not fatal, because gtest's fatal ones cannot be used in a function
    // that returns a value.
    auto start = [&](const std::string& type, std::size_t from) {
        auto at = s.find(type, from);
        EXPECT_NE(at, std::string::npos) << type;
        return at - 4;
    };
    const std::size_t moov = start("moov", 0), udta = start("udta", moov), meta = start("meta", udta);
    // Box sizes are big-endian, so the first byte is the highest.
    auto sizeAt = [&](std::size_t at) {
        return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
               std::uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
    };
    // The movie box must reach the end of the file. Audio data behind it would move by four bytes
    // while the chunk offsets kept their old values.
    ASSERT_EQ(moov + sizeAt(moov), bytes.size());
    // Size and type fill bytes 0 to 7 of the box, version and flags 8 to 11. The handler box
    // starts at 12, so its type is at 16.
    ASSERT_EQ(s.substr(meta + 8, 4), std::string(4, '\0'));
    ASSERT_EQ(s.substr(meta + 16, 4), "hdlr");
    // The four bytes go from inside all three nested boxes, so each size drops by four: 0x100
    // becomes 0xFC.
    for (std::size_t at : {moov, udta, meta}) {
        const std::uint32_t size = sizeAt(at) - 4;
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    }
    bytes.erase(bytes.begin() + static_cast<long>(meta + 8), bytes.begin() + static_cast<long>(meta + 12));
    VelmoraTest::writeBytes(file, bytes);
}

} // namespace

TEST(MP4PeerReadback, QuickTimeMetadataBoxWithoutVersionIsReadAndWritten) {
    VelmoraTest::TempDir dir;
    // Written without faststart, so ffmpeg puts the movie box last, as dropMetaVersionAndFlags
    // requires.
    auto file = m4a(dir.path(), "quicktime-meta.m4a", "", "-metadata title=Old -metadata artist=Someone");
    dropMetaVersionAndFlags(file);
    const std::string audio = VelmoraTest::audioHash(file);
    // Only single keys are compared in this test, since mutagen sees items after the write that it
    // could not read before.
    const TagView before = VelmoraTest::ffprobeView(file);
    ASSERT_EQ(before.at("ffprobe.format.tags.title"), "Old") << "ffprobe reads this form";

    auto engine = appEngine();
    AudioFileInfo info = engine.read(file);
    EXPECT_EQ(info.metadata.title, "Old");
    EXPECT_EQ(info.metadata.artist, "Someone");
    info.metadata.title = "New";
    ASSERT_NO_THROW(engine.modify(info, file));

    // The box is written in MP4's form, which every peer reads (mutagen reads only that one).
    const TagView after = VelmoraTest::peerView(file);
    EXPECT_EQ(after.count("ffprobe.error"), 0u);
    EXPECT_EQ(after.count("mutagen.error"), 0u);
    EXPECT_EQ(after.at("ffprobe.format.tags.title"), "New");
    EXPECT_EQ(after.at("ffprobe.format.tags.artist"), "Someone");
    EXPECT_EQ(after.at("mutagen.\xC2\xA9nam"), "'New'");
    EXPECT_EQ(after.at("mutagen.\xC2\xA9"
                       "ART"),
              "'Someone'");
    // The edited fields do not touch the encoder tag written by ffmpeg, so it has to come through
    // the rewrite of the box.
    EXPECT_EQ(before.at("ffprobe.format.tags.encoder"), after.at("ffprobe.format.tags.encoder"));
    EXPECT_EQ(VelmoraTest::audioHash(file), audio);
    EXPECT_EQ(engine.read(file).metadata, info.metadata);
}
