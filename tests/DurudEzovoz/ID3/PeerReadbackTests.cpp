// Files as other taggers write them, changed through the engine with the application's
// configuration (ID3 2.3 for new tags, no validation, unknown data kept), and judged by the peers
// (mutagen, TagLib, ffprobe): only the changed field may read differently, and the audio stays.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "DurudEzovoz/Engine/DurudEzovozEngine.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/ID3/MPEGAudioFrame.h"
#include "KestruneSupport/FileHashing.h"
#include "ID3Fixture.h"
#include "tests/support/MP4TestSupport.h"
#include "tests/support/PeerReaders.h"

using namespace DurudEzovoz;
using VelmoraTest::TagView;

namespace {

DurudEzovozEngine appEngine() {
    Configuration c;
    c.id3Version = ID3Version::v2_3;
    c.validateBeforeWriting = false;
    c.preserveUnknownData = true;
    return DurudEzovozEngine(c);
}

// Keys of the title in each peer's view.
const std::vector<std::string> kTitleKeys = {"ffprobe.format.tags.title", "mutagen.TIT2",
                                             "taglib.frame.TIT2#0", "taglib.property.TITLE"};

struct PeerCase {
    std::string name;
    // Makes the fixture from an untagged MP3 (mutagen script; `path` names the file).
    std::string mutagenSetup;
    // Byte patches applied after the script: offset → value.
    std::vector<std::pair<std::size_t, std::uint8_t>> patches;
    // What our reader must see before the change.
    std::function<void(const AudioFileInfo&)> readCheck;
    std::function<void(AudioFileInfo&)> change;
    std::vector<std::string> changedKeys; // the only keys whose reading may differ
    std::function<void(const std::filesystem::path&, const TagView& after)> afterCheck;
};

std::vector<std::string> withTitle(std::vector<std::string> more) {
    more.insert(more.end(), kTitleKeys.begin(), kTitleKeys.end());
    return more;
}

} // namespace

TEST_F(ID3Fixture, OtherTaggersFilesLoseNothingTheChangeDoesNotTouch) {
    if (!VelmoraTest::mutagenAvailable())
        GTEST_SKIP() << "python3-mutagen is not installed";
    const std::vector<std::uint8_t> png = MP4Test::makeImage(dir_.path(), "p.png", "green", 48, 48);
    const std::string pngHex = [&] {
        std::string h;
        for (auto b : png)
            h += fmt::format("{:02x}", b);
        return h;
    }();

    const std::vector<PeerCase> cases = {
        {"2.4 tag whose frame sizes are plain integers (an older player's files)",
         // Written as 2.3 (plain sizes) and relabelled 2.4: what that player wrote.
         "png = bytes.fromhex('" + pngHex + R"(')
t = m.ID3()
t.add(m.TIT2(encoding=1, text='Old'))
t.add(m.TPE1(encoding=1, text='Artist'))
t.add(m.APIC(encoding=0, mime='image/png', type=3, desc='', data=png))
t.add(m.GEOB(encoding=0, mime='application/octet-stream', filename='f.bin', desc='blob', data=bytes(range(256)) * 2))
t.add(m.TXXX(encoding=1, desc='MOOD', text='calm'))
t.save(path, v2_version=3, padding=lambda info: 0)
)",
         {{3, 4}},
         [&](const AudioFileInfo& info) {
             ASSERT_TRUE(info.metadata.artwork);
             EXPECT_EQ(info.metadata.artwork->data(), png);
             EXPECT_EQ(info.metadata.customTextFields.at("MOOD"), "calm");
         },
         [](AudioFileInfo& info) { info.metadata.title = "New"; },
         // TagLib guesses the size reading frame by frame and gets the original's object wrong; the
         // rewritten tag it reads right.
         withTitle({"taglib.frame.GEOB#0"}),
         [](const std::filesystem::path& file, const TagView& after) {
             // The rewritten tag is a sound 2.4 tag: sync-safe sizes throughout.
             EXPECT_FALSE(ID3Reader().readRawFrames(file).plainFrameSizes);
             Bytes object;
             for (int i = 0; i < 512; ++i)
                 object.push_back(static_cast<std::uint8_t>(i));
             EXPECT_NE(after.at("taglib.frame.GEOB#0").find(KestruneSupport::sha256Hex(object)),
                       std::string::npos);
         }},
        {"2.4 tag with involved people and musician credits under a 2.3 configuration",
         R"(t = m.ID3()
t.add(m.TIT2(encoding=3, text='Old'))
t.add(m.TPE1(encoding=3, text=['One', 'Two']))
t.add(m.TIPL(encoding=3, people=[['producer', 'Pat'], ['engineer', 'Eve']]))
t.add(m.TMCL(encoding=3, people=[['guitar', 'Gil'], ['drums', 'Dee']]))
t.add(m.TDRC(encoding=3, text='2021-05-17'))
t.add(m.TDOR(encoding=3, text='1999-01-02'))
t.save(path, v2_version=4)
)",
         {},
         [](const AudioFileInfo& info) { EXPECT_EQ(info.metadata.year, 2021); },
         [](AudioFileInfo& info) { info.metadata.title = "New"; },
         kTitleKeys,
         [](const std::filesystem::path& file, const TagView& after) {
             EXPECT_EQ(ID3Reader().readRawFrames(file).header.version, ID3Version::v2_4);
             EXPECT_EQ(after.at("mutagen.version"), "2.4");
         }},
        {"iTunes comments around the comment",
         R"(t = m.ID3()
t.add(m.COMM(encoding=0, lang='eng', desc='iTunNORM', text=' 00000A2B 00000C31 00003E1F'))
t.add(m.COMM(encoding=1, lang='eng', desc='', text='The comment'))
t.add(m.COMM(encoding=0, lang='eng', desc='iTunSMPB', text=' 00000000 00000210 000007E4'))
t.add(m.TIT2(encoding=1, text='Old'))
t.save(path, v2_version=3)
)",
         {},
         [](const AudioFileInfo& info) { EXPECT_EQ(info.metadata.comment, "The comment"); },
         [](AudioFileInfo& info) { info.metadata.comment = "Changed"; },
         {"ffprobe.format.tags.comment", "mutagen.COMM::eng", "taglib.frame.COMM#0",
          "taglib.property.COMMENT"},
         [](const std::filesystem::path&, const TagView& after) {
             EXPECT_NE(after.at("mutagen.COMM::eng").find("Changed"), std::string::npos);
         }},
        {"iTunes comments without a comment",
         R"(t = m.ID3()
t.add(m.COMM(encoding=0, lang='eng', desc='iTunNORM', text=' 00000A2B 00000C31'))
t.add(m.COMM(encoding=0, lang='eng', desc='iTunSMPB', text=' 00000000 00000210'))
t.add(m.TIT2(encoding=1, text='Old'))
t.save(path, v2_version=3)
)",
         {},
         [](const AudioFileInfo& info) { EXPECT_FALSE(info.metadata.comment); },
         [](AudioFileInfo& info) { info.metadata.title = "New"; },
         kTitleKeys,
         {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = freshMP3(fmt::format("case{}.mp3", &c - cases.data()));
        VelmoraTest::runMutagen(file, c.mutagenSetup);
        if (!c.patches.empty()) {
            auto bytes = VelmoraTest::readBytes(file);
            for (auto [at, value] : c.patches)
                bytes.at(at) = value;
            VelmoraTest::writeBytes(file, bytes);
        }
        auto engine = appEngine();
        AudioFileInfo info = engine.read(file);
        c.readCheck(info);
        c.change(info);
        const TagView after =
            VelmoraTest::expectOnlyKeysChange(file, c.changedKeys, [&] { engine.modify(info, file); });
        EXPECT_EQ(engine.read(file).metadata, info.metadata);
        if (c.afterCheck)
            c.afterCheck(file, after);
    }
}

namespace {

TagView only(const TagView& view, const std::vector<std::string>& prefixes) {
    TagView out;
    for (const auto& [k, v] : view)
        for (const auto& p : prefixes)
            if (k.rfind(p, 0) == 0)
                out[k] = v;
    return out;
}

} // namespace

TEST_F(ID3Fixture, AnID3v1OnlyFileIsReadAndItsFieldsGoIntoTheFirstTag) {
    if (!VelmoraTest::mutagenAvailable())
        GTEST_SKIP() << "python3-mutagen is not installed";
    auto file = freshMP3("v1.mp3");
    // mutagen writes the version 1.1 tag (and no comment into it); the comment goes in by hand.
    VelmoraTest::runMutagen(file, R"(t = m.ID3()
t.add(m.TIT2(encoding=0, text='Old Title'))
t.add(m.TPE1(encoding=0, text='V1 Artist'))
t.add(m.TALB(encoding=0, text='V1 Album'))
t.add(m.TDRC(encoding=0, text='1999'))
t.add(m.TRCK(encoding=0, text='7'))
t.add(m.TCON(encoding=0, text='Rock'))
t.save(path, v1=2)
m.delete(path, delete_v1=False, delete_v2=True)
)");
    auto bytes = VelmoraTest::readBytes(file);
    const std::string comment = "V1 comment";
    std::copy(comment.begin(), comment.end(), bytes.end() - 128 + 97);
    VelmoraTest::writeBytes(file, bytes);
    ASSERT_EQ(VelmoraTest::id3TagExtent(file), 0u);
    const std::vector<std::uint8_t> v1(bytes.end() - 128, bytes.end());
    const TagView before = VelmoraTest::peerView(file);
    const std::string audio = VelmoraTest::audioHash(file);

    auto engine = appEngine();
    AudioFileInfo info = engine.read(file);
    EXPECT_EQ(info.metadata.title, "Old Title");
    EXPECT_EQ(info.metadata.artist, "V1 Artist");
    EXPECT_EQ(info.metadata.album, "V1 Album");
    EXPECT_EQ(info.metadata.year, 1999);
    EXPECT_EQ(info.metadata.comment, "V1 comment");
    EXPECT_EQ(info.metadata.trackNumber, 7);
    EXPECT_EQ(info.metadata.genre, "Rock");
    info.metadata.title = "New Title";
    engine.modify(info, file);

    // The version 1 tag stays as it was, behind the untouched audio; the new tag holds its fields.
    auto after = VelmoraTest::readBytes(file);
    EXPECT_EQ(std::vector<std::uint8_t>(after.end() - 128, after.end()), v1);
    EXPECT_EQ(VelmoraTest::audioHash(file), audio);
    EXPECT_EQ(engine.read(file).metadata, info.metadata);
    EXPECT_EQ(ID3Reader().readRawFrames(file).header.version, ID3Version::v2_3);

    // TagLib's properties and ffprobe's tags read the same as from the version 1 tag, but the title.
    const TagView peersAfter = VelmoraTest::peerView(file);
    const std::vector<std::string> common = {"taglib.property.", "ffprobe."};
    EXPECT_EQ(VelmoraTest::differingKeys(only(before, common), only(peersAfter, common)),
              (std::vector<std::string>{"ffprobe.format.tags.title", "taglib.property.TITLE"}));
    EXPECT_EQ(peersAfter.at("taglib.property.COMMENT"), "V1 comment");
    EXPECT_EQ(peersAfter.at("ffprobe.format.tags.comment"), "V1 comment");
    // mutagen reads the new tag's frames (not its version 1 stand-ins) with the same values.
    for (auto [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"mutagen.TIT2", "New Title"},
                                                          {"mutagen.TPE1", "V1 Artist"},
                                                          {"mutagen.TALB", "V1 Album"},
                                                          {"mutagen.TDRC", "1999"},
                                                          {"mutagen.TRCK", "7"},
                                                          {"mutagen.TCON", "Rock"},
                                                          {"mutagen.COMM::eng", "V1 comment"}}) {
        ASSERT_TRUE(peersAfter.count(key)) << key;
        EXPECT_NE(peersAfter.at(key).find("'" + value + "'"), std::string::npos)
            << key << ": " << peersAfter.at(key);
    }
    EXPECT_EQ(peersAfter.at("mutagen.version"), "2.3");
}

TEST_F(ID3Fixture, ModifyRefusesFilesWithoutMPEGAudio) {
    // An empty file, a text file and a file of zeros named .mp3: no tag is put into any of them.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {
        {"empty.mp3", {}},
        {"notes.mp3", {'h', 'e', 'l', 'l', 'o', '\n'}},
        {"zeros.mp3", std::vector<std::uint8_t>(5000, 0)},
    };
    auto engine = appEngine();
    AudioFileInfo info;
    info.metadata.title = "T";
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        auto file = dir_ / name;
        VelmoraTest::writeBytes(file, content);
        try {
            engine.modify(info, file);
            ADD_FAILURE() << "a tag was put into a file without audio";
        } catch (const DurudEzovozError& e) {
            EXPECT_NE(std::string(e.what()).find("no MPEG audio frames"), std::string::npos) << e.what();
        }
        EXPECT_EQ(VelmoraTest::readBytes(file), content);
    }
    // A real MP3 of a single frame still takes a tag.
    auto one = dir_ / "one.mp3";
    auto frames = VelmoraTest::readBytes(freshMP3("source.mp3"));
    auto header = DurudEzovoz::MPEGAudioFrameHeader::parse(frames.data());
    ASSERT_TRUE(header);
    VelmoraTest::writeBytes(
        one, std::vector<std::uint8_t>(frames.begin(), frames.begin() + header->frameLength()));
    engine.modify(info, one);
    EXPECT_EQ(engine.read(one).metadata.title, "T");
}
