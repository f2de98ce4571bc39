/*
 * Checks when an M4A tag write keeps the same file and when it replaces it. Each test takes a
 * snapshot of the file, writes through the fixture, and compares inode, size, audio position and
 * bytes with a second snapshot. Sample hashes, decoded audio and other programs' readings then
 * show that the result still plays and carries the new tags. The tests run for both orders of
 * movie box and audio data, because only a movie box ahead of the audio can push it along when it
 * grows.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "DurudEzovoz/MP4/MP4Writer.h"
#include "KestruneCore/Services/Tagging/Writers/M4ATagWriter.h"
#include "KestruneSupport/ReadOnlyFile.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/MP4TestSupport.h"
#include "tests/support/PeerReaders.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// M4A tags written where they lie: the movie box is rebuilt into its own room and the padding
// after it, so the file keeps its inode and its media data stays where it is; a file without room
// is rebuilt beside itself once, with padding for the next write.
namespace {

// The name becomes the suffix of the test name, and the arguments decide where ffmpeg puts the
// movie box.
struct Layout {
    const char* name;
    const char* ffmpegArgs;
};

// The inode tells an in-place write from a replacement: a new file built beside the old one cannot
// share its inode while both exist.
struct Snapshot {
    ino_t inode = 0;
    std::uint64_t size = 0;
    AudioSpan audio;
    Bytes audioBytes;
    Bytes all;
};

// Reads the state through the path, so after a replacement it describes the new file. The audio
// bytes are cut out at the span the writer itself locates, which must lie within the file.
Snapshot snapshot(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    Snapshot s;
    s.inode = st.st_ino;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.all = VelmoraTest::readBytes(file);
    s.audio = M4ATagWriter::locate(KestruneSupport::ReadOnlyFile(file));
    s.audioBytes.assign(s.all.begin() + static_cast<std::ptrdiff_t>(s.audio.offset),
                        s.all.begin() + static_cast<std::ptrdiff_t>(s.audio.offset + s.audio.length));
    return s;
}

// A missing key gives an empty string, so a check against "" passes both when the key is absent
// and when it is empty.
std::string valueOf(const VelmoraTest::TagView& view, const std::string& key) {
    const auto it = view.find(key);
    return it == view.end() ? "" : it->second;
}

class M4AInPlace : public ::testing::TestWithParam<Layout> {
protected:
    fs::path makeFile() {
        return VelmoraTest::makeTaggable(sandbox_.path(), "m4a", GetParam().ffmpegArgs, 1.0);
    }
    // Reads the current tags before each write, so the policies judge what the file holds now and
    // not what an earlier call left in memory.
    TagWriteReceipt write(const fs::path& file, const TagWriteRequest& request) {
        return writer_->write(request, file, writer_->read(file), TagFieldPolicySet::djDefaults());
    }

    // Must stay ahead of the writer, whose initialiser asks it for the backup store.
    VelmoraTest::TaggingSandbox sandbox_;
    std::unique_ptr<TagWriter> writer_ = VelmoraTest::makeWriter("m4a", sandbox_.backups());
};

TEST_P(M4AInPlace, AWriteThatFitsChangesOnlyTheMovieRoomOfTheSameFile) {
    const fs::path file = makeFile();
    // Taken before any write, so it covers both the rebuild and the in-place write that follows.
    const auto samples = MP4Test::soundSampleHashes(file);
    const Snapshot fresh = snapshot(file);
    // No room in a file as ffmpeg makes it: rebuilt, with padding after the movie box.
    write(file, {.bpm = 120.0, .camelotKey = "5A", .musicalKey = "Cm"});
    const Snapshot first = snapshot(file);
    EXPECT_NE(first.inode, fresh.inode);
    EXPECT_EQ(first.audioBytes, fresh.audioBytes);

    // This request changes the three earlier values and adds a fourth, so the movie box has to
    // draw on the padding left by the first write.
    const TagWriteReceipt receipt =
        write(file, {.bpm = 127.5, .camelotKey = "8A", .musicalKey = "Am", .lufsIntegrated = -8.46});
    const Snapshot second = snapshot(file);
    EXPECT_EQ(second.inode, first.inode) << "replaced, not written in place";
    EXPECT_EQ(second.size, first.size);
    // Same offset and same length: the media data has not moved, so the chunk offsets stay valid.
    EXPECT_EQ(second.audio, first.audio);
    EXPECT_EQ(second.audioBytes, first.audioBytes);
    // Guards against a write that did nothing, which would pass the equality checks above.
    EXPECT_NE(second.all, first.all);
    EXPECT_EQ(MP4Test::soundSampleHashes(file), samples);

    const auto peers = VelmoraTest::peerView(file);
    for (const char* peer : {"mutagen", "taglib", "ffprobe"})
        EXPECT_EQ(valueOf(peers, std::string(peer) + ".error"), "") << peer;
    // The MP4 tempo item holds whole numbers, so 127.5 shows up as 128.
    const std::string mutagen = MP4Test::mutagenDump(file);
    for (const char* item : {R"("tmpo": ["128"])", R"("----:com.apple.iTunes:CAMELOT": ["8A"])",
                             R"("----:com.apple.iTunes:initialkey": ["Am"])",
                             R"("----:com.apple.iTunes:LUFS_INTEGRATED": ["-8.46"])"})
        EXPECT_NE(mutagen.find(item), std::string::npos) << item << " not in " << mutagen;
    EXPECT_EQ(VelmoraTest::ffprobeValue(file, "format_tags", "CAMELOT"), "8A");
    EXPECT_EQ(writer_->read(file).camelotKey, "8A");

    // The backup of an in-place write brings the file before it back, byte for byte.
    sandbox_.backups()->restore(receipt.backupPath, file);
    // The receipt belongs to the second write, so the restored file must match the state after the
    // first one, not the fresh file.
    EXPECT_EQ(VelmoraTest::readBytes(file), first.all);
}

TEST_P(M4AInPlace, AWriteThatOutgrowsThePaddingIsRebuiltAroundTheSameAudio) {
    const fs::path file = makeFile();
    const auto samples = MP4Test::soundSampleHashes(file);
    const std::string decoded = MP4Test::decodedAudioMD5(file);
    // This first write leaves padding behind; without it the next rebuild would prove nothing
    // about outgrowing it.
    write(file, {.bpm = 120.0});
    const Snapshot first = snapshot(file);

    // More than the padding holds: rebuilt beside the file, the chunk offsets following the audio.
    const std::string longTitle(3 * DurudEzovoz::MP4Writer::kPaddingAfterMovie, 't');
    // A title three times as long as the padding cannot fit, whatever the other items take.
    write(file, {.title = longTitle, .bpm = 121.0});
    const Snapshot grown = snapshot(file);
    EXPECT_NE(grown.inode, first.inode);
    EXPECT_EQ(grown.audioBytes, first.audioBytes);
    EXPECT_EQ(MP4Test::soundSampleHashes(file), samples);
    // Equal decoded audio shows that a player still finds the samples through the rebuilt movie
    // box, which equal media bytes alone would not prove.
    EXPECT_EQ(MP4Test::decodedAudioMD5(file), decoded);
    EXPECT_NE(MP4Test::mutagenDump(file).find(R"(["tttt)"), std::string::npos) << "the long title not read";

    // And the next write fits the new padding again.
    write(file, {.bpm = 122.0});
    const Snapshot next = snapshot(file);
    // An unchanged inode and size show that the rebuild left fresh padding and that this write
    // used it.
    EXPECT_EQ(next.inode, grown.inode);
    EXPECT_EQ(next.size, grown.size);
    EXPECT_EQ(MP4Test::decodedAudioMD5(file), decoded);
    EXPECT_NE(MP4Test::mutagenDump(file).find(R"("tmpo": ["122"])"), std::string::npos);
}

TEST_P(M4AInPlace, TheRoomAnotherTaggerLeftInsideTheMetadataIsUsed) {
    const fs::path file = makeFile();
    // mutagen leaves its padding as a "free" box inside the metadata box, after the item list.
    VelmoraTest::runPython("from mutagen.mp4 import MP4\n"
                           "import sys\n"
                           "f = MP4(sys.argv[1]); f['\\xa9nam'] = ['Kept title']; f.save()\n",
                           file);
    // The baseline is taken after mutagen's save and with no earlier write of ours, so the room
    // used below can only be what mutagen left.
    const Snapshot tagged = snapshot(file);
    const auto samples = MP4Test::soundSampleHashes(file);

    write(file, {.bpm = 127.5, .camelotKey = "8A", .musicalKey = "Am"});
    const Snapshot written = snapshot(file);
    EXPECT_EQ(written.inode, tagged.inode) << "replaced, not written in place";
    EXPECT_EQ(written.size, tagged.size);
    EXPECT_EQ(written.audio, tagged.audio);
    EXPECT_EQ(written.audioBytes, tagged.audioBytes);
    EXPECT_EQ(MP4Test::soundSampleHashes(file), samples);
    const std::string mutagen = MP4Test::mutagenDump(file);
    for (const char* item : {R"("\u00a9nam": ["Kept title"])", R"("----:com.apple.iTunes:CAMELOT": ["8A"])"})
        EXPECT_NE(mutagen.find(item), std::string::npos) << item << " not in " << mutagen;
    EXPECT_EQ(VelmoraTest::ffprobeValue(file, "format_tags", "title"), "Kept title");
}

// The faststart flag makes ffmpeg move the movie box ahead of the audio; by default it comes
// after.
INSTANTIATE_TEST_SUITE_P(Layouts, M4AInPlace,
                         ::testing::Values(Layout{"MovieAfterAudio", ""},
                                           Layout{"MovieFirst", "-movflags +faststart"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
