/*
 * Checks what ID3Writer does to the file on disk: where the tag goes, how padding is used, which
 * frames survive and what happens to the bytes behind the tag. A test starts from an untagged MP3,
 * often puts a built or hand-made tag in front with prependTag, runs write, modify or stripTag,
 * and then inspects the raw bytes as well as what ID3Reader reports. Write replaces the tag with
 * what the info holds, while modify merges the info into the frames already there and refuses a
 * tag it cannot read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "DurudEzovoz/ID3/ID3Error.h"
#include "DurudEzovoz/ID3/ID3FrameMerge.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/ID3/ID3TagBuilder.h"
#include "DurudEzovoz/ID3/ID3Writer.h"
#include "ID3Fixture.h"
#include "tests/support/FileTestSupport.h"

using namespace DurudEzovoz;
using namespace DurudEzovoz::ID3Frames;

namespace {

// Puts a hand-made tag in front of the file's bytes.
void prependTag(const std::filesystem::path& file, const std::vector<std::uint8_t>& tag) {
    auto bytes = VelmoraTest::readBytes(file);
    std::vector<std::uint8_t> out = tag;
    out.insert(out.end(), bytes.begin(), bytes.end());
    VelmoraTest::writeBytes(file, out);
}

// Compared with a single expected name, this shows that a rewrite left no temporary file beside
// the song. Directory order is unspecified, so a folder of several files would need sorting first.
std::vector<std::filesystem::path> listing(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename());
    return out;
}

// Stops at the tag's extent, so a search in the result cannot match bytes of the audio.
std::string tagBytes(const std::filesystem::path& file) {
    auto bytes = VelmoraTest::readBytes(file);
    return std::string(bytes.begin(), bytes.begin() + static_cast<long>(VelmoraTest::id3TagExtent(file)));
}

// A tag full of what the model cannot hold: totals, a full date, extra comments and pictures,
// a popularimeter counter, a length frame and frames the codec does not know.
std::vector<ID3Frame> richFrames(const std::vector<std::uint8_t>& jpeg) {
    // The back cover (type 4) stands before the front cover (type 3), so code that simply took the
    // first picture would pick the wrong one. The iTunNORM comment shares its frame id and
    // language with the real comment and differs only in its description.
    return {Text{"TIT2", "Old title"},
            Text{"TPE1", "Artist"},
            Text{"TRCK", "3/12"},
            Text{"TPOS", "1/2"},
            Text{"TDRC", "2024-05-17T10:30"},
            Text{"TLEN", "1000"},
            Comment{"eng", "", "The comment"},
            Comment{"eng", "iTunNORM", " 0000 0001"},
            AttachedPicture{4, "image/jpeg", "back", jpeg},
            AttachedPicture{3, "image/jpeg", "front", jpeg},
            UnsyncLyrics{"deu", "alt", "Andere"},
            UnsyncLyrics{"eng", "", "Lyrics"},
            Popularimeter{"user@example.com", 196, 40},
            UserDefinedText{"MOOD", "calm"},
            Unknown{"GEOB", {0, 'a', '/', 'b', 0, 'f', 0, 'd', 0, 1, 2, 3}},
            Unknown{"TSSE", {3, 'L', 'a', 'v', 'f'}},
            Unknown{"TIT3", {3, 's', 'u', 'b'}}};
}

} // namespace

TEST_F(ID3Fixture, UntaggedFileGetsTagAndStandardPaddingInFrontOfUnchangedBytes) {
    auto file = freshMP3();
    auto original = VelmoraTest::readBytes(file);
    AudioFileInfo info;
    info.metadata.title = "T";
    ID3Writer().modify(info, file); // no version: a new tag is 2.3
    auto after = VelmoraTest::readBytes(file);
    auto extent = VelmoraTest::id3TagExtent(file);
    // The file must grow by exactly the tag, and the old content must follow it unchanged.
    ASSERT_EQ(after.size(), original.size() + extent);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), after.begin() + static_cast<long>(extent)));
    EXPECT_EQ(after[3], 3);
    // Header 10 + TIT2 frame (10 + 2) + 2048 bytes of padding.
    EXPECT_EQ(extent, 10u + 12u + 2048u);
    EXPECT_EQ(listing(dir_.path()), std::vector<std::filesystem::path>{"song.mp3"});
}

// The space freed by the shorter title and the dropped fields becomes padding, so tag extent and
// file size stay the same although the file itself is replaced.
TEST_F(ID3Fixture, SmallerTagFillsTheOldSpaceInANewFile) {
    auto file = freshMP3();
    ID3Writer().write(fullInfo("x"), file, ID3Version::v2_3);
    const auto size = std::filesystem::file_size(file);
    const auto extent = VelmoraTest::id3TagExtent(file);
    const auto audio = VelmoraTest::audioPayloadHash(file);
    // The inode is noted before the second write; a different one afterwards proves that the path
    // now names another file.
    struct stat before {};
    ::stat(file.c_str(), &before);

    AudioFileInfo small;
    small.metadata.title = "Short";
    ID3Writer().write(small, file, ID3Version::v2_3);
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(std::filesystem::file_size(file), size);
    EXPECT_EQ(VelmoraTest::id3TagExtent(file), extent);
    // Never written into the old file: a new one took its place.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(listing(dir_.path()), std::vector<std::filesystem::path>{"song.mp3"});
    EXPECT_EQ(VelmoraTest::audioPayloadHash(file), audio);
    EXPECT_EQ(ID3Reader().read(file).metadata, small.metadata);
}

// The replacement is a new file, so the permission bits have to be carried over to it; 0640
// differs from the usual default of 0644 and would show a loss.
TEST_F(ID3Fixture, GrowingTagRewritesThroughSiblingKeepingPermissionsAndAudio) {
    auto file = freshMP3();
    AudioFileInfo small;
    small.metadata.title = "Short";
    ID3Writer().write(small, file, ID3Version::v2_4);
    ::chmod(file.c_str(), 0640);
    const auto audio = VelmoraTest::audioPayloadHash(file);
    ID3Writer().write(fullInfo("grow"), file, ID3Version::v2_4);
    struct stat st {};
    ::stat(file.c_str(), &st);
    // st_mode also holds the file type, which the mask removes.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(VelmoraTest::audioPayloadHash(file), audio);
    EXPECT_EQ(listing(dir_.path()), std::vector<std::filesystem::path>{"song.mp3"});
    // The rewrite leaves 2048 bytes of padding behind the frames.
    auto bytes = VelmoraTest::readBytes(file);
    auto extent = VelmoraTest::id3TagExtent(file);
    // Looks at the last 2048 bytes before the tag's end, where frame data would show up as nonzero
    // if the padding were shorter.
    EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<long>(extent) - 2048,
                            bytes.begin() + static_cast<long>(extent),
                            [](std::uint8_t b) { return b == 0; }));
}

// Putting the new file in place of the link itself would turn the link into a regular file and
// leave real.mp3 with its old content. The write therefore has to reach the target.
TEST_F(ID3Fixture, WriteThroughSymlinkKeepsTheLink) {
    auto file = freshMP3("real.mp3");
    auto link = dir_ / "link.mp3";
    std::filesystem::create_symlink(file, link);
    ID3Writer().write(fullInfo("l"), link, ID3Version::v2_3);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ID3Reader().read(file).metadata.title, "Title l");
}

TEST_F(ID3Fixture, ModifyOfOneFieldKeepsEveryOtherFrameByteForByte) {
    for (auto version : {ID3Version::v2_3, ID3Version::v2_4}) {
        auto file = freshMP3(version == ID3Version::v2_3 ? "a.mp3" : "b.mp3");
        // The second argument is the number of padding bytes behind the frames, here 64.
        prependTag(file, ID3TagBuilder(version).buildTagFromFrames(richFrames(jpeg_), 64));
        const auto audio = VelmoraTest::audioPayloadHash(file);
        const auto oldTag = tagBytes(file);
        ID3RawTag old = ID3Reader().readRawFrames(file);

        AudioFileInfo info = ID3Reader().read(file);
        info.metadata.title = "New title";
        ID3Writer().modify(info, file, version);

        ID3RawTag now = ID3Reader().readRawFrames(file);
        EXPECT_EQ(ID3Reader().read(file).metadata, info.metadata);
        EXPECT_EQ(VelmoraTest::audioPayloadHash(file), audio);
        // Every old frame but the title is still there with the same bytes.
        const std::string newTag = tagBytes(file);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < old.frames.size(); ++i) {
            // Start and end are offsets into the old tag's body and cover the whole frame with its
            // header, so a changed size or flag byte would also fail the search.
            auto [s, e] = old.frameRanges[i];
            std::string raw(old.body.begin() + static_cast<long>(s), old.body.begin() + static_cast<long>(e));
            if (old.frames[i].frameID() == "TIT2") {
                // The old title must be gone, not left beside the new one.
                EXPECT_EQ(newTag.find(raw), std::string::npos);
                continue;
            }
            EXPECT_NE(newTag.find(raw), std::string::npos) << old.frames[i].frameID();
            ++kept;
        }
        // The title is the only frame skipped, so all others must have been checked. The equal
        // frame count below rules out both dropped frames and added duplicates.
        EXPECT_EQ(kept, old.frames.size() - 1);
        EXPECT_EQ(now.frames.size(), old.frames.size());
    }
}

// Each new value goes into a frame that also carries something the model has no field for, and
// that other part must stay: the totals of track and disc, the play count and email of the
// popularimeter.
TEST_F(ID3Fixture, ChangedFieldsKeepWhatTheModelCannotHold) {
    auto file = freshMP3();
    prependTag(file, ID3TagBuilder(ID3Version::v2_4).buildTagFromFrames(richFrames(jpeg_), 0));
    AudioFileInfo info = ID3Reader().read(file);
    // Only the number before the slash is replaced: "3/12" becomes "5/12" here, and "1/2" becomes
    // "2/2" for the disc below.
    info.metadata.trackNumber = 5;
    info.metadata.discNumber = 2;
    info.metadata.rating = 255;
    info.metadata.comment = "New comment";
    // A PNG takes the place of the JPEG front cover, so the type of the picture changes along with
    // its data.
    info.metadata.artwork = Artwork(png_, ArtworkFormat::png);
    ID3Writer().modify(info, file, ID3Version::v2_4);

    EXPECT_EQ(ID3Reader().read(file).metadata, info.metadata);
    auto frames = ID3Reader().readRawFrames(file).frames;
    std::vector<std::string> texts;
    int comments = 0, pictures = 0, popularimeters = 0;
    for (const auto& f : frames) {
        if (const auto* t = f.as<Text>())
            texts.push_back(t->id + "=" + t->text);
        if (const auto* c = f.as<Comment>()) {
            ++comments;
            // Two comments are expected to pass through here, the new one and iTunNORM; neither
            // may still hold the old text.
            EXPECT_NE(c->text, "The comment") << "the old comment under the same key is replaced";
        }
        if (f.as<AttachedPicture>())
            ++pictures;
        if (const auto* p = f.as<Popularimeter>()) {
            ++popularimeters;
            EXPECT_EQ(p->email, "user@example.com");
            EXPECT_EQ(p->playCount, 40u);
            EXPECT_EQ(p->rating, 255);
        }
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), "TRCK=5/12"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "TPOS=2/2"), texts.end());
    // The year was not changed, so the date must keep its month, day and time and not shrink to
    // "2024".
    EXPECT_NE(std::find(texts.begin(), texts.end(), "TDRC=2024-05-17T10:30"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "TLEN=1000"), texts.end());
    EXPECT_EQ(comments, 2) << "iTunNORM kept beside the new comment";
    EXPECT_EQ(pictures, 2) << "the back cover stays beside the new front cover";
    EXPECT_EQ(popularimeters, 1);
}

// Removing only the frame a field was read from is not enough if a similar one then takes its
// place. After the clear, the iTunNORM text must not read as the comment, nor the back cover as
// the artwork.
TEST_F(ID3Fixture, ClearedFieldsLeaveNothingThatWouldReadBack) {
    auto file = freshMP3();
    prependTag(file, ID3TagBuilder(ID3Version::v2_3).buildTagFromFrames(richFrames(jpeg_), 0));
    AudioFileInfo info = ID3Reader().read(file);
    info.metadata.comment.reset();
    info.metadata.artwork.reset();
    info.metadata.rating.reset();
    info.metadata.unsynchronizedLyrics.reset();
    info.metadata.year.reset();
    // No version is given; the file already has a tag, whose version is kept.
    ID3Writer().modify(info, file);
    AudioFileInfo back = ID3Reader().read(file);
    EXPECT_EQ(back.metadata, info.metadata);
    EXPECT_FALSE(back.metadata.comment);
    EXPECT_FALSE(back.metadata.artwork);
}

TEST_F(ID3Fixture, ModifyKeepsTheTagsOwnVersion) {
    // The version given is for files without a tag; a tag keeps its version and every date.
    for (auto [own, asked] :
         {std::pair{ID3Version::v2_4, ID3Version::v2_3}, std::pair{ID3Version::v2_3, ID3Version::v2_4}}) {
        // Each pass asks for the opposite of the tag's own version, so a writer that followed the
        // argument would fail in both directions.
        auto file = freshMP3(own == ID3Version::v2_4 ? "four.mp3" : "three.mp3");
        prependTag(file, ID3TagBuilder(own).buildTagFromFrames(richFrames(jpeg_), 0));
        AudioFileInfo info = ID3Reader().read(file);
        info.metadata.title = "Changed";
        ID3Writer().modify(info, file, asked);
        auto raw = ID3Reader().readRawFrames(file);
        EXPECT_EQ(raw.header.version, own);
        // Stays false when no TDRC frame is found, so a lost date fails just as a shortened one
        // does.
        bool fullDate = false;
        for (const auto& f : raw.frames)
            if (const auto* t = f.as<Text>(); t && t->id == "TDRC")
                fullDate = t->text == "2024-05-17T10:30";
        EXPECT_TRUE(fullDate);
        EXPECT_EQ(ID3Reader().read(file).metadata, info.metadata);
    }
}

TEST_F(ID3Fixture, StripKeepsChaptersOrRemovesTheWholeTag) {
    auto file = freshMP3();
    const auto original = VelmoraTest::readBytes(file);
    ID3Writer().write(fullInfo("s"), file, ID3Version::v2_4);
    // With chapters present the tag has to stay, in its own version, with the metadata gone and
    // both chapters kept.
    ID3Writer().stripTag(file);
    AudioFileInfo back = ID3Reader().read(file);
    EXPECT_EQ(back.metadata, AudioMetadata());
    EXPECT_EQ(back.chapters.count(), 2u);
    EXPECT_EQ(ID3Reader().readRawFrames(file).header.version, ID3Version::v2_4);

    // This write replaces the chapters too, so nothing worth keeping is left and the strip removes
    // tag and padding, giving back the original bytes.
    AudioFileInfo noChapters;
    noChapters.metadata.title = "x";
    ID3Writer().write(noChapters, file, ID3Version::v2_3);
    ID3Writer().stripTag(file);
    EXPECT_EQ(VelmoraTest::readBytes(file), original);
    ID3Writer().stripTag(file); // no tag: untouched
    EXPECT_EQ(VelmoraTest::readBytes(file), original);
}

TEST_F(ID3Fixture, FooterCountsInTheTagExtent) {
    auto file = freshMP3();
    auto audio = VelmoraTest::readBytes(file);
    auto tag = ID3TagBuilder(ID3Version::v2_4).buildTagFromFrames({Text{"TIT2", "x"}}, 0);
    // Byte 5 of the header holds the flags.
    tag[5] = 0x10; // footer present
    std::vector<std::uint8_t> footer(tag.begin(), tag.begin() + 10);
    // A footer repeats the 10 header bytes with the identifier reversed to "3DI". The size field
    // does not count it, so the tag takes up 10 bytes more than header and size together.
    footer[0] = '3', footer[1] = 'D', footer[2] = 'I';
    tag.insert(tag.end(), footer.begin(), footer.end());
    prependTag(file, tag);
    AudioFileInfo info;
    // The old tag has no padding, so this title forces a rewrite that must find where the audio
    // begins. Missing the footer would leave its 10 bytes in front of the audio and fail the
    // comparison below.
    info.metadata.title = "A much longer title that cannot fit where the old one was";
    ID3Writer().modify(info, file);
    auto after = VelmoraTest::readBytes(file);
    auto extent = VelmoraTest::id3TagExtent(file);
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + static_cast<long>(extent), after.end()), audio);
}

TEST_F(ID3Fixture, UnsupportedVersionTagIsReplacedByWriteButNeverSilentlyByModify) {
    auto file = freshMP3();
    auto audio = VelmoraTest::readBytes(file);
    // A complete 2.2 tag: the 10-byte header gives a size of 10, filled by one frame with a
    // three-letter id, a three-byte size of 4, an encoding byte and "abc".
    std::vector<std::uint8_t> v22 = {'I', 'D', '3', 2, 0, 0, 0, 0,   0,   10,
                                     'T', 'T', '2', 0, 0, 4, 0, 'a', 'b', 'c'};
    prependTag(file, v22);
    const auto before = VelmoraTest::readBytes(file);

    AudioFileInfo info;
    info.metadata.title = "T";
    try {
        ID3Writer().modify(info, file);
        FAIL() << "modify must not drop a tag it cannot read";
    } catch (const ID3Error& e) {
        EXPECT_EQ(e.kind(), ID3Error::Kind::unsupportedVersion);
        EXPECT_STREQ(e.what(), "Unsupported ID3v2 version: v2.2.0.");
    }
    // The refusal has to come before anything is written, so the file must be the same to the
    // byte.
    EXPECT_EQ(VelmoraTest::readBytes(file), before);

    // Write does not need the old frames, only the extent of the old tag, so it can replace a
    // version it cannot parse. What follows the new tag must be the audio alone, with no remains
    // of the old one.
    ID3Writer().write(info, file, ID3Version::v2_3);
    auto after = VelmoraTest::readBytes(file);
    auto extent = VelmoraTest::id3TagExtent(file);
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + static_cast<long>(extent), after.end()), audio);
}

// A 2.4 frame whose size bytes have the top bit set reads one way sync-safe and another as a plain
// integer. Copied as it is into a tag laid out differently, the next read may take the other
// reading and bury the frames behind it; two ordinary tempo and key writes must keep every frame.
TEST_F(ID3Fixture, FrameSizeWithTopBitSetSurvivesRepeatedWrites) {
    auto file = freshMP3();
    prependTag(file,
               VelmoraTest::readBytes(VelmoraTest::fixturesDir() / "id3" / "crash-high-bit-frame-size.bin"));
    const AudioFileInfo before = ID3Reader().read(file);
    // Without an artist at the start, the comparison of artists in the loop would pass with both
    // sides empty.
    ASSERT_TRUE(before.metadata.artist);
    // Reads the file anew on each call and lists the frames the reader reaches. A frame whose
    // bytes are present but swallowed by a wrongly sized one before it is missing from this list,
    // which a raw byte search would not notice.
    const auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& f : ID3Reader().readRawFrames(file).frames)
            out.push_back(f.frameID());
        return out;
    };
    // The second round starts from the file the first one wrote, so a frame size that is misread
    // only after the layout has changed is caught there.
    for (const auto& [bpm, key] : {std::pair{128, "Em"}, std::pair{129, "F#"}}) {
        AudioFileInfo info = ID3Reader().read(file);
        info.metadata.bpm = bpm;
        info.metadata.key = key;
        ID3Writer().modify(info, file, ID3Version::v2_4);
        const AudioFileInfo back = ID3Reader().read(file);
        EXPECT_EQ(back.metadata, info.metadata) << key;
        EXPECT_EQ(back.metadata.artist, before.metadata.artist) << key;
        for (const char* id : {"PCNT", "POPM", "PRIV", "GEOB", "TLEN", "TSSE", "WXXX", "TALB", "TIT2"}) {
            const auto now = ids();
            EXPECT_NE(std::find(now.begin(), now.end(), id), now.end()) << id << " after " << key;
        }
    }
}
