/*
 * Exercises the MP3 and M4A tag writers, first on hand-built bytes and then on real audio files.
 * The atom tests write small byte layouts to disk and ask the M4A writer where the audio data
 * lies. The other tests share a fixture whose sandbox supplies the backup store to both writers. A
 * typical one makes a file, passes the tags just read from it into a write, and compares the
 * receipt, the tags read again and the audio hash. The refusal tests also check that the file
 * keeps its bytes and that no backup appears.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Services/Tagging/TagErrorText.h"
#include "KestruneCore/Services/Tagging/Writers/M4ATagWriter.h"
#include "KestruneSupport/ReadOnlyFile.h"
#include "KestruneCore/Services/Tagging/Writers/MP3TagWriter.h"
#include "KestruneSupport/FileHashing.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ID3TestSupport.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// Builds one MP4 atom: big-endian 32-bit size, four-character type, then filler payload. The size
// is written as given and not worked out from the payload, so a case can lie about it. An honest
// call counts the 8 header bytes itself, as in size 16 for a payload of 8.
Bytes atom(const char* type, std::uint32_t size32, std::size_t payload, std::uint64_t size64 = 0) {
    Bytes out = {static_cast<std::uint8_t>(size32 >> 24), static_cast<std::uint8_t>(size32 >> 16),
                 static_cast<std::uint8_t>(size32 >> 8), static_cast<std::uint8_t>(size32)};
    // Exactly four characters are copied, so the string's terminator stays out of the atom.
    out.insert(out.end(), type, type + 4);
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long instead of 8.
    if (size32 == 1)
        for (int i = 7; i >= 0; --i)
            out.push_back(static_cast<std::uint8_t>(size64 >> (8 * i)));
    out.insert(out.end(), payload, 0xAB);
    return out;
}

// Joins the parts in order without gaps, so an atom's offset is the sum of the lengths before it.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(M4ATopLevelAtoms, TheWalkFindsTheFirstMdatOrNothing) {
    using Range = M4ATagWriter::AtomRange;
    struct Case {
        const char* name;
        Bytes data;
        std::optional<Range> mdat;
    };
    // Ranges give payload offset and length, header excluded. In the second case ftyp takes 32
    // bytes and moov 1000, so mdat starts at 1032, its payload at 1040, and size 0 stretches it
    // over the remaining 50. A 64-bit size of 24 less its 16-byte header leaves 8, while 12 cannot
    // even cover the header. The huge size would wrap around if it were added to an offset. An
    // mdat of size 8 has no payload and counts as not found.
    const Case cases[] = {
        {"seven bytes", Bytes(7, 0), std::nullopt},
        {"size 0 runs to the end", cat({atom("ftyp", 32, 24), atom("moov", 1000, 992), atom("mdat", 0, 50)}),
         Range{32 + 1000 + 8, 50}},
        {"64-bit size", cat({atom("mdat", 1, 8, 24)}), Range{16, 8}},
        {"64-bit size below its header", cat({atom("mdat", 1, 8, 12)}), std::nullopt},
        {"a size of 5 ends the walk", cat({atom("free", 5, 0), atom("mdat", 16, 8)}), std::nullopt},
        {"size past the end", cat({atom("mdat", 100, 8)}), std::nullopt},
        {"huge 64-bit size", cat({atom("mdat", 1, 8, ~0ull)}), std::nullopt},
        {"empty payload", cat({atom("mdat", 8, 0)}), std::nullopt},
        {"only the first of two", cat({atom("mdat", 12, 4), atom("mdat", 16, 8)}), Range{8, 4}},
    };
    VelmoraTest::TempDir dir;
    for (const auto& c : cases) {
        const fs::path file = dir / "atoms.m4a";
        VelmoraTest::writeBytes(file, c.data);
        EXPECT_EQ(M4ATagWriter::findTopLevelAtom("mdat", KestruneSupport::ReadOnlyFile(file)), c.mdat)
            << c.name;
    }
}

// The sandbox must stay declared ahead of the writers: members are initialised in declaration
// order, and both writers take their backup store from it.
class EngineWriters : public ::testing::Test {
protected:
    VelmoraTest::TaggingSandbox sandbox;
    MP3TagWriter mp3{sandbox.backups()};
    M4ATagWriter m4a{sandbox.backups()};
};

TEST_F(EngineWriters, TheMP3PayloadStartsAfterTheTagsWholeExtent) {
    const fs::path file = VelmoraTest::makeUntaggedMP3(sandbox / "plain.mp3", 1.0);
    // Without a tag the payload is the entire file, so the two hashes agree.
    EXPECT_EQ(mp3.audioHash(file), KestruneSupport::sha256HexOfFile(file));

    // A 2.4 tag with a footer: header, 20 body bytes, footer; the payload starts after the footer.
    Bytes tagged = {'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 20};
    // Growing the vector zero-fills the 20 body bytes. The size in the header counts neither
    // header nor footer, so the audio starts at 10 + 20 + 10 = 40.
    tagged.resize(10 + 20);
    const Bytes footer = {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 20};
    tagged.insert(tagged.end(), footer.begin(), footer.end());
    const Bytes audio = VelmoraTest::readBytes(file);
    tagged.insert(tagged.end(), audio.begin(), audio.end());
    VelmoraTest::writeBytes(sandbox / "footer.mp3", tagged);
    // Ignoring the footer flag would start the hash at byte 30 and take in ten bytes that are not
    // audio.
    EXPECT_EQ(mp3.audioHash(sandbox / "footer.mp3"), KestruneSupport::sha256HexOfFile(file));

    // A tag that claims more than the file holds, or leaves no audio, cannot be checked.
    VelmoraTest::writeBytes(sandbox / "short.mp3", Bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 1, 0, 0, 0});
    // The file above claims a body of 128 bytes, since each size byte carries 7 bits, yet holds 12
    // bytes in total. This one is a complete tag with an empty body, so nothing is left after byte
    // 10.
    VelmoraTest::writeBytes(sandbox / "tagonly.mp3", Bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0});
    for (const char* name : {"short.mp3", "tagonly.mp3"})
        EXPECT_THROW(mp3.audioHash(sandbox / name), TagWriterError) << name;
}

TEST_F(EngineWriters, AnMP3WithoutATagGetsOneAndEveryFieldIsListedInOrder) {
    const fs::path file = VelmoraTest::makeUntaggedMP3(sandbox / "plain.mp3", 1.0);
    // The file has no tag yet, so its whole-file hash can stand for the audio hash in the checks
    // below.
    const std::string before = KestruneSupport::sha256HexOfFile(file);
    const TagWriteRequest all{.title = "T",
                              .artist = "A",
                              .album = "B",
                              .year = 2020,
                              .genre = "G",
                              .bpm = 127.49,
                              .camelotKey = "8A",
                              .musicalKey = "A minor",
                              .lufsIntegrated = -9.,
                              .truePeakDB = -1.234,
                              .qualityGrade = "A",
                              .transcodeSuspected = true};
    for (SafetyPreset preset : kAllSafetyPresets) {
        if (preset != SafetyPreset::conservative)
            continue; // an empty file fills every field under any preset; one run is enough
        const TagWriteReceipt r = mp3.write(all, file, mp3.read(file), toPolicySet(preset));
        // The order is the writer's own: musicalKey comes before camelotKey, although the request
        // names them the other way round.
        EXPECT_EQ(r.changedFields,
                  (std::vector<std::string>{"title", "artist", "album", "year", "genre", "bpm", "musicalKey",
                                            "camelotKey", "lufsIntegrated", "truePeakDB", "qualityGrade",
                                            "transcodeSuspected"}));
        EXPECT_EQ(r.preWriteAudioSHA256, before);
        EXPECT_EQ(r.postWriteAudioSHA256, before);
    }
    const ReadTags back = mp3.read(file);
    EXPECT_EQ(back.title, "T");
    EXPECT_EQ(back.year, 2020);
    // The whole-number tempo is rounded, 127.49 to 127, and the custom field keeps the two
    // decimals.
    EXPECT_EQ(back.bpm, 127);
    EXPECT_EQ(back.customFields.at("BPM_FLOAT"), "127.49");
    // The peak is stored with two decimals, so -1.234 comes back as -1.23.
    EXPECT_EQ(back.truePeakDB, -1.23);
    EXPECT_EQ(back.transcodeSuspected, true);
    EXPECT_EQ(VelmoraTest::audioPayloadHash(file), before);
}

TEST_F(EngineWriters, ProtectedTitleLeavesNothingToWrite) {
    const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "-metadata title=Old", 1.0);
    const Bytes original = VelmoraTest::readBytes(file);
    // The file already has a title and the request carries nothing else, so under either policy no
    // field remains to write and the writer throws.
    for (TagFieldPolicy p : {TagFieldPolicy::protectIfPresent, TagFieldPolicy::fillEmptyOnly}) {
        TagFieldPolicySet set = TagFieldPolicySet::djDefaults();
        set.title = p;
        EXPECT_THROW(mp3.write(TagWriteRequest{.title = "New"}, file, mp3.read(file), set), TagWriterError);
    }
    // The refusal has to come before the backup step and before any change to the file.
    EXPECT_TRUE(sandbox.backupFiles().empty());
    EXPECT_EQ(VelmoraTest::readBytes(file), original);
    TagFieldPolicySet set = TagFieldPolicySet::djDefaults();
    // The same request succeeds once the policy allows replacing, which shows that the policy
    // alone caused the refusals.
    set.title = TagFieldPolicy::overwriteAlways;
    EXPECT_EQ(mp3.write(TagWriteRequest{.title = "New"}, file, mp3.read(file), set).changedFields,
              std::vector<std::string>{"title"});
    EXPECT_EQ(mp3.read(file).title, "New");
}

TEST_F(EngineWriters, M4AKeepsTheMusicalKeyInItsOwnItem) {
    for (const char* kind : {"m4a", "m4b"}) {
        const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), kind, "", 1.0);
        const TagWriteReceipt r = m4a.write(TagWriteRequest{.musicalKey = "F# minor"}, file, m4a.read(file),
                                            TagFieldPolicySet::djDefaults());
        EXPECT_EQ(r.changedFields, std::vector<std::string>{"musicalKey"}) << kind;
        const ReadTags back = m4a.read(file);
        // The long form "F# minor" is stored in the short form, and the same text is also visible
        // as a custom field.
        EXPECT_EQ(back.musicalKey, "F#m") << kind;
        EXPECT_EQ(back.customFields.at("initialkey"), "F#m") << kind;
        // Conservative keeps it now that the file holds one.
        EXPECT_THROW(m4a.write(TagWriteRequest{.musicalKey = "C major"}, file, back,
                               toPolicySet(SafetyPreset::conservative)),
                     TagWriterError)
            << kind;
    }
}

TEST_F(EngineWriters, AnM4AWithoutAudioDataFailsBeforeAnyBackup) {
    const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), "m4a", "", 1.0);
    Bytes bytes = VelmoraTest::readBytes(file);
    // Rename every top-level "mdat" to "free": a valid file layout with no audio data.
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i)
        if (std::string(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i) + 4) ==
            "mdat")
            std::copy_n("free", 4, bytes.begin() + static_cast<long>(i));
    // Both names are four bytes long, so the renaming shifts no size or offset.
    VelmoraTest::writeBytes(file, bytes);
    try {
        m4a.write(TagWriteRequest{.bpm = 120}, file, {}, TagFieldPolicySet::djDefaults());
        FAIL() << "wrote";
    } catch (const TagWriterError& e) {
        // The whole error is compared, so a failure for some other reason would not pass.
        EXPECT_EQ(e, TagWriterError::parseFailure("m4a", "no audio data (mdat) found"));
    }
    EXPECT_TRUE(sandbox.backupFiles().empty());
    EXPECT_EQ(VelmoraTest::readBytes(file), bytes);
}

TEST_F(EngineWriters, AFileWhoseContentIsNotWhatItsNameSaysIsRefusedWithThatCause) {
    struct Case {
        std::string content, name;
        // A reference to the base class lets one table drive both writers of the fixture.
        const TagWriter& writer;
        std::string named, holds, text;
    };
    const Case cases[] = {
        {"m4a", "disguised.mp3", mp3, "mp3", "m4a",
         "The file is named as MP3 but holds M4A audio, so its tags were left as they are. Renamed to .m4a "
         "it "
         "can be tagged."},
        {"mp3", "disguised.m4a", m4a, "m4a", "mp3",
         "The file is named as M4A but holds MP3 audio, so its tags were left as they are. Renamed to .mp3 "
         "it "
         "can be tagged."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = sandbox / c.name;
        // Only the name changes here; the content stays in the format it was made in.
        fs::rename(VelmoraTest::makeTaggable(sandbox.path(), c.content, "", 1.0), file);
        const Bytes bytes = VelmoraTest::readBytes(file);
        try {
            c.writer.write(TagWriteRequest{.bpm = 120}, file, {}, TagFieldPolicySet::djDefaults());
            // Unlike FAIL, this does not return from the test, so the other case still runs.
            ADD_FAILURE() << "wrote";
        } catch (const TagWriterError& e) {
            EXPECT_EQ(e, TagWriterError::contentMismatch(file.string(), c.named, c.holds));
            EXPECT_EQ(TagErrorText::describe(e), c.text);
        }
        EXPECT_TRUE(sandbox.backupFiles().empty());
        EXPECT_EQ(VelmoraTest::readBytes(file), bytes);
    }
}

TEST_F(EngineWriters, UnreadableFilesAreParseFailuresOfTheirFormat) {
    VelmoraTest::writeBytes(sandbox / "junk.m4b", Bytes(64, 0));
    try {
        m4a.read(sandbox / "junk.m4b");
        FAIL() << "read";
    } catch (const TagWriterError& e) {
        EXPECT_EQ(e.kind(), TagWriterError::Kind::parseFailure);
        // The error names the writer's format and not the extension, hence "m4a" for an .m4b file.
        EXPECT_EQ(e.payload()[0].second, "m4a");
    }
}

} // namespace
