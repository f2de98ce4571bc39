/*
 * Writes tags with our writer or with mutagen and compares what independent readers find in them,
 * since a mistake shared by our own reader and writer would cancel out in a plain round trip. Both
 * tests turn a tool's output into text: the first parses it into key and value pairs with
 * keyValues, the second compares whole dumps before and after a change. The second also searches
 * the new tag for the raw bytes of the old frames. Both run once for 2.3 and once for 2.4, and
 * skip when mutagen is not installed.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "DurudEzovoz/Engine/DurudEzovozEngine.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/ID3/ID3Writer.h"
#include "KestruneSupport/FileHashing.h"
#include "ID3Fixture.h"

using namespace DurudEzovoz;

namespace {

// Splits each line at its first '=', so a value may itself contain '='. Lines without one are
// dropped, which cuts a multi-line value down to its first line, and a repeated key keeps its last
// value.
std::map<std::string, std::string> keyValues(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value = line.substr(eq + 1);
        // ffprobe's flat format puts strings in quotes while the mutagen script prints them bare;
        // removing one outer pair lets both compare with the same expected text. The size test
        // keeps a lone quote from counting as both ends. Escapes inside the quotes are left as
        // they are.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        out[line.substr(0, eq)] = value;
    }
    return out;
}

// What mutagen sees, one "key=value" per line.
const char* kMutagenDump = R"PY(
import hashlib
t = m.ID3(path, translate=False)
def first(i):
    f = t.getall(i)
    return str(f[0]) if f else ''
print('version=%d' % t.version[1])
for i in ['TIT2','TPE1','TALB','TCON','TYER','TDRC','TRCK','TPOS','TBPM','TKEY','TPE2','TCOM','TSRC']:
    print('%s=%s' % (i, first(i)))
c = t.getall('COMM')
print('COMM=%s' % (c[-1].text[0] if c else ''))
u = t.getall('USLT')
print('USLT=%s' % (u[-1].text if u else ''))
for a in t.getall('APIC'):
    print('APIC.type=%d' % a.type)
    print('APIC.sha=%s' % hashlib.sha256(a.data).hexdigest())
    print('APIC.mime=%s' % a.mime)
for i, ch in enumerate(t.getall('CHAP')):
    print('CHAP%d=%s %d %d %s' % (i, ch.element_id, ch.start_time, ch.end_time, ch.sub_frames['TIT2'].text[0]))
for s in t.getall('SYLT'):
    print('SYLT.%s=%s' % (s.lang, '|'.join('%s@%d' % (x, ts) for x, ts in s.text)))
for x in t.getall('TXXX'):
    print('TXXX.%s=%s' % (x.desc, x.text[0]))
p = t.getall('POPM')
print('POPM=%s' % (p[0].rating if p else ''))
)PY";

} // namespace

// The literal numbers and prefixes below mirror what fullInfo sets, so they have to change
// together with it.
TEST_F(ID3Fixture, MutagenAndFFprobeReadWhatWeWrite) {
    if (!VelmoraTest::mutagenAvailable())
        GTEST_SKIP() << "python3-mutagen is not installed";
    for (auto version : {ID3Version::v2_3, ID3Version::v2_4}) {
        SCOPED_TRACE(version == ID3Version::v2_3 ? "2.3" : "2.4");
        auto file = freshMP3(version == ID3Version::v2_3 ? "v23.mp3" : "v24.mp3");
        const std::string s = "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC";
        AudioFileInfo info = fullInfo(s);
        ID3Writer().write(info, file, version);

        // A key that was not printed comes back from operator[] as an empty string, so a lost
        // frame shows up as a failed comparison and does not stop the test.
        auto kv = keyValues(VelmoraTest::runMutagen(file, kMutagenDump));
        EXPECT_EQ(kv["version"], version == ID3Version::v2_3 ? "3" : "4");
        EXPECT_EQ(kv["TIT2"], *info.metadata.title);
        EXPECT_EQ(kv["TPE1"], *info.metadata.artist);
        EXPECT_EQ(kv["TALB"], *info.metadata.album);
        EXPECT_EQ(kv["TCON"], *info.metadata.genre);
        // 2.3 keeps the year in TYER and 2.4 in TDRC. The script loads with translate=False
        // because mutagen would otherwise convert the older frame to the newer one and hide which
        // was written.
        EXPECT_EQ(kv[version == ID3Version::v2_3 ? "TYER" : "TDRC"], "2024");
        EXPECT_EQ(kv["TRCK"], "7");
        EXPECT_EQ(kv["TPOS"], "2");
        EXPECT_EQ(kv["TBPM"], "128");
        EXPECT_EQ(kv["COMM"], "Comment " + s); // mutagen prints the first line of a multi-line value here
        EXPECT_EQ(kv["APIC.type"], "3");
        EXPECT_EQ(kv["APIC.mime"], "image/jpeg");
        // The picture is compared by hash because the dump carries text lines only.
        EXPECT_EQ(kv["APIC.sha"], KestruneSupport::sha256Hex(jpeg_));
        EXPECT_EQ(kv["CHAP0"], "chp0 0 400 Intro " + s);
        EXPECT_EQ(kv["CHAP1"], "chp1 400 1000 Main " + s);
        // The script joins the timed lines as text@milliseconds with '|' between them, so this one
        // string checks texts, times and order.
        EXPECT_EQ(kv["SYLT.eng"], "first " + s + "@500|second@1250");
        EXPECT_EQ(kv["TXXX.Mood " + s], "Calm " + s);
        EXPECT_EQ(kv["POPM"], "196");

        int status = 0;
        auto probe = keyValues(VelmoraTest::captureCommand(
            "ffprobe -v error -show_chapters -show_entries format_tags -of flat " +
                VelmoraTest::shellQuote(file.string()),
            &status));
        ASSERT_EQ(status, 0);
        EXPECT_EQ(probe["format.tags.title"], *info.metadata.title);
        EXPECT_EQ(probe["format.tags.artist"], *info.metadata.artist);
        EXPECT_EQ(probe["format.tags.album"], *info.metadata.album);
        EXPECT_EQ(probe["format.tags.genre"], *info.metadata.genre);
        // ffprobe gives seconds with six decimals where mutagen gave milliseconds: the boundary at
        // 400 above is 0.400000 here.
        EXPECT_EQ(probe["chapters.chapter.0.start_time"], "0.000000");
        EXPECT_EQ(probe["chapters.chapter.0.end_time"], "0.400000");
        EXPECT_EQ(probe["chapters.chapter.0.tags.title"], "Intro " + s);
        EXPECT_EQ(probe["chapters.chapter.1.start_time"], "0.400000");
        EXPECT_EQ(probe["chapters.chapter.1.tags.title"], "Main " + s);
    }
}

// The two comparisons complement each other: the dumps show that mutagen reads the same values,
// the raw search shows that the frames were copied and not encoded anew.
TEST_F(ID3Fixture, MutagenTagsSurviveOurModifyOfOneFieldByteForByte) {
    if (!VelmoraTest::mutagenAvailable())
        GTEST_SKIP() << "python3-mutagen is not installed";
    const char* writeTag = R"PY(
v = int(sys.argv[2]) if len(sys.argv) > 2 else 4
t = m.ID3()
png = b'\x89PNG\r\n\x1a\n' + bytes(range(200))
t.add(m.TIT2(encoding=3, text='Old'))
t.add(m.TPE1(encoding=1, text=['One', 'Two']))
t.add(m.TRCK(encoding=0, text='3/12'))
t.add(m.TDRC(encoding=0, text='2021-03-04'))
t.add(m.COMM(encoding=1, lang='eng', desc='', text='c'))
t.add(m.COMM(encoding=0, lang='eng', desc='iTunNORM', text=' 00000001'))
t.add(m.APIC(encoding=0, mime='image/png', type=3, desc='front', data=png))
t.add(m.APIC(encoding=0, mime='image/png', type=4, desc='back', data=png[::-1]))
t.add(m.GEOB(encoding=0, mime='application/x', filename='f.bin', desc='blob', data=b'\x00\x01\x02'))
t.add(m.RVA2(desc='track', channel=1, gain=-3.5, peak=0.9))
t.add(m.MCDI(data=b'\x01\x02\x03\x04'))
t.add(m.TSSE(encoding=0, text='Lavf'))
t.add(m.TXXX(encoding=3, desc='replaygain_track_gain', text='-6.5 dB'))
t.add(m.POPM(email='me@example.com', rating=128, count=12))
t.add(m.PCNT(count=9))
t.add(m.USER(encoding=0, lang='eng', text='terms'))
t.add(m.CHAP(element_id='ch0', start_time=0, end_time=500, sub_frames=[m.TIT2(encoding=3, text='Part')]))
t.add(m.CTOC(element_id='toc', flags=3, child_element_ids=['ch0'], sub_frames=[]))
t.save(path, v2_version=v, padding=lambda info: 100)
)PY";
    // The title is left out because it is the one frame meant to change; sorting the keys keeps a
    // different frame order from failing the comparison.
    const char* dumpAll = R"PY(
t = m.ID3(path)
for k in sorted(t.keys()):
    if not k.startswith('TIT2'):
        print(k, repr(t[k]))
)PY";
    for (int v : {3, 4}) {
        SCOPED_TRACE(v);
        auto file = freshMP3("m" + std::to_string(v) + ".mp3");
        // runMutagen passes the path only; the version goes in through the script text.
        VelmoraTest::runMutagen(file,
                                std::string("sys.argv.append('") + std::to_string(v) + "')\n" + writeTag);
        // These three snapshots have to be taken after mutagen saved its tag and before modify
        // runs, as they are the reference for everything below.
        const auto audio = VelmoraTest::audioPayloadHash(file);
        const auto before = VelmoraTest::runMutagen(file, dumpAll);
        const auto oldRaw = ID3Reader().readRawFrames(file);

        Configuration config;
        config.id3Version = v == 3 ? ID3Version::v2_3 : ID3Version::v2_4;
        config.validateBeforeWriting = false;
        DurudEzovozEngine engine(config);
        AudioFileInfo info = engine.read(file);
        info.metadata.title = "New";
        engine.modify(info, file);

        EXPECT_EQ(VelmoraTest::runMutagen(file, dumpAll), before);
        EXPECT_EQ(VelmoraTest::runMutagen(file, "print(m.ID3(path)['TIT2'].text[0])"), "New\n");
        EXPECT_EQ(VelmoraTest::audioPayloadHash(file), audio);
        // Byte for byte: every old frame except the title is in the new tag unchanged.
        auto bytes = VelmoraTest::readBytes(file);
        // Cut at the end of the tag so that a match cannot come from the audio behind it.
        std::string tag(bytes.begin(), bytes.begin() + static_cast<long>(VelmoraTest::id3TagExtent(file)));
        for (std::size_t i = 0; i < oldRaw.frames.size(); ++i) {
            if (oldRaw.frames[i].frameID() == "TIT2")
                continue;
            // frameRanges runs parallel to frames and holds start and end offsets into body, with
            // the end excluded. The search asks only that the bytes occur somewhere, so frames may
            // move.
            auto [s, e] = oldRaw.frameRanges[i];
            EXPECT_NE(tag.find(std::string(oldRaw.body.begin() + static_cast<long>(s),
                                           oldRaw.body.begin() + static_cast<long>(e))),
                      std::string::npos)
                << oldRaw.frames[i].frameID();
        }
    }
}
