/*
 * Writes one request into MP3, M4A, ALAC and FLAC files and checks the result with other programs.
 * Each file is first seeded with foreign tags, including an old lower-case camelot value, and its
 * decoded audio is hashed. The write then runs under the C locale or a German one, and the C
 * locale is put back before the dumps are taken. The dumps must show the new values, the untouched
 * foreign tags and no second camelot entry. At the end the writer reads its own values back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <map>

#include "KestruneCore/Services/Tagging/Writers/FLACTagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/M4ATagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/MP3TagWriter.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ID3TestSupport.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
namespace fs = std::filesystem;
using Lines = std::vector<std::pair<std::string, std::string>>;

// What other programs read back from files we wrote: mutagen, metaflac and ffprobe must see our
// values, everything we did not change must still be there, and the audio must decode the same.
namespace {

// Starts from an empty tag if the file has none. The lower-case camelot entry must later be
// replaced, while the artist, both comments and the binary object must survive. The raw string
// passes the \x escapes on to Python, which turns them into the bytes 00 01 02.
const char* kMP3Setup = R"PY(
import sys, mutagen.id3 as m
try:
    t = m.ID3(sys.argv[1])
except m.ID3NoHeaderError:
    t = m.ID3()
t.add(m.TPE1(encoding=3, text=['Artist']))
t.add(m.COMM(encoding=3, lang='eng', desc='', text=['main comment']))
t.add(m.COMM(encoding=3, lang='eng', desc='extra', text=['keep me']))
t.add(m.GEOB(encoding=3, mime='application/octet-stream', filename='x.bin', desc='blob', data=b'\x00\x01\x02'))
t.add(m.TXXX(encoding=3, desc='camelot', text=['1A']))
t.save(sys.argv[1], v2_version=3)
)PY";

// A missing text frame prints as a key with an empty value. The prefixes keep descriptions from
// different frame types apart, and the binary data is printed as hex so that it fits on a line.
const char* kMP3Dump = R"PY(
import sys, mutagen.id3 as m
t = m.ID3(sys.argv[1])
for i in ['TPE1', 'TBPM', 'TKEY']:
    print(i + '=' + (str(t[i]) if i in t else ''))
for x in t.getall('TXXX'):
    print('TXXX:' + x.desc + '=' + x.text[0])
for c in t.getall('COMM'):
    print('COMM:' + c.desc + '=' + c.text[0])
for g in t.getall('GEOB'):
    print('GEOB:' + g.desc + '=' + g.data.hex())
)PY";

// The KEEP item sits under another owner's name, so it shows whether foreign free-form items
// survive.
const char* kMP4Setup = R"PY(
import sys
from mutagen.mp4 import MP4, MP4FreeForm
t = MP4(sys.argv[1])
if t.tags is None:
    t.add_tags()
t['\xa9ART'] = ['Artist']
t['----:com.apple.iTunes:camelot'] = [MP4FreeForm(b'1A')]
t['----:org.example:KEEP'] = [MP4FreeForm(b'kept')]
t.save()
)PY";

const char* kMP4Dump = R"PY(
import sys
from mutagen.mp4 import MP4
t = MP4(sys.argv[1])
for k in sorted(t.tags.keys()):
    if k == '\xa9too':
        continue
    for v in t.tags[k]:
        print(k.replace('\xa9', '(c)') + '=' + (bytes(v).decode() if isinstance(v, bytes) else str(v)))
)PY";

// The values exercise rounding and formatting: 127.5 becomes 128 beside "127.50", -8.456 becomes
// "-8.46" and -0.1 becomes "-0.10". A false flag still counts as a value to write. The custom
// field is there to show that a request's own custom fields are not written.
const TagWriteRequest kRequest{.bpm = 127.5,
                               .camelotKey = "8A",
                               .musicalKey = "A minor",
                               .lufsIntegrated = -8.456,
                               .truePeakDB = -0.1,
                               .qualityGrade = "B",
                               .transcodeSuspected = false,
                               .customFields = {{"NOT_WRITTEN", "x"}}};

// Seeds the file only when asked to, and returns the dump either way. Both m4a and alac fall
// through to the MP4 scripts at the end.
Lines prepareAndDump(const std::string& kind, const fs::path& file, bool before) {
    if (kind == "mp3") {
        if (before)
            VelmoraTest::runPython(kMP3Setup, file);
        return VelmoraTest::keyValueLines(VelmoraTest::runPython(kMP3Dump, file));
    }
    if (kind == "flac") {
        // The doubled artist and the entry without an equals sign check that the writer keeps
        // duplicates and malformed comments instead of tidying them away.
        if (before)
            VelmoraTest::setFLACVorbisBlock(
                file, VelmoraTest::vorbisPayload("test vendor", {"ARTIST=One", "ARTIST=Two",
                                                                 "replaygain_track_gain=-6.20 dB",
                                                                 "camelot=1A", "no equals sign"}));
        Lines out = VelmoraTest::keyValueLines(VelmoraTest::captureCommand(
            "metaflac --export-tags-to=- " + VelmoraTest::shellQuote(file.string())));
        // The vendor text is not part of the exported tags, so it is fetched separately. It keeps
        // its line break, which the expected list has to include.
        out.emplace_back("vendor", VelmoraTest::captureCommand("metaflac --show-vendor-tag " +
                                                               VelmoraTest::shellQuote(file.string())));
        return out;
    }
    if (before)
        VelmoraTest::runPython(kMP4Setup, file);
    return VelmoraTest::keyValueLines(VelmoraTest::runPython(kMP4Dump, file));
}

// Strips ffprobe's "TAG:" prefix and upper-cases the keys, so one lookup works for all formats. If
// a key repeats, the last value wins.
std::map<std::string, std::string> ffprobeTags(const fs::path& file) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : VelmoraTest::keyValueLines(
             VelmoraTest::captureCommand("ffprobe -v error -show_entries format_tags -of default=nw=1 " +
                                         VelmoraTest::shellQuote(file.string()))))
        out[asciiUppercased(k.starts_with("TAG:") ? k.substr(4) : k)] = v;
    return out;
}

class PeerRead : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(PeerRead, PeersSeeOurValuesAndEverythingElseSurvives) {
    const auto& [kind, locale] = GetParam();
    if (!VelmoraTest::mutagenAvailable())
        GTEST_SKIP() << "python3-mutagen is not installed";
    if (VelmoraTest::runCommand("metaflac --version") != 0 || VelmoraTest::runCommand("flac --version") != 0)
        GTEST_SKIP() << "flac and metaflac are not installed";
    VelmoraTest::TaggingSandbox sandbox;
    const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), kind, "", 1.0);
    prepareAndDump(kind, file, true);
    // Hashed after seeding and before our write, so a later difference can only come from the
    // write.
    const std::string decoded = VelmoraTest::decodedAudioHash(file);

    // German number formatting uses a decimal comma, so a writer that followed the locale would
    // store "127,50" instead of "127.50". A null result means that the locale is not installed.
    if (locale != "C" && !std::setlocale(LC_ALL, locale.c_str()))
        GTEST_SKIP() << "the locale " << locale << " is not installed";
    auto writer = VelmoraTest::makeWriter(kind, sandbox.backups());
    TagWriteReceipt receipt;
    ReadTags existing;
    try {
        existing = writer->read(file);
        receipt = writer->write(kRequest, file, existing, toPolicySet(SafetyPreset::recommended));
    } catch (...) {
        // The locale belongs to the whole process, so it is reset on the failure path too;
        // otherwise it would leak into later tests.
        std::setlocale(LC_ALL, "C");
        throw;
    }
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(existing.camelotKey, "1A"); // the lower-case key was read
    // The custom field in the request does not appear here, since it is not written.
    EXPECT_EQ(receipt.changedFields,
              (std::vector<std::string>{"bpm", "musicalKey", "camelotKey", "lufsIntegrated", "truePeakDB",
                                        "qualityGrade", "transcodeSuspected"}));

    // Passing false matters: seeding again would put the old tags back over the ones under test.
    const Lines after = prepareAndDump(kind, file, false);
    const auto has = [&](const std::string& key, const std::string& value) {
        return std::find(after.begin(), after.end(), std::pair(key, value)) != after.end();
    };
    // Ignores case, so an old "camelot" left beside the new "CAMELOT" would give a count of 2.
    const auto countKey = [&](const std::string& key) {
        return std::count_if(after.begin(), after.end(),
                             [&](const auto& kv) { return equalsIgnoringASCIICase(kv.first, key); });
    };
    std::string dump;
    for (const auto& [k, v] : after)
        dump += k + "=" + v + "\n";
    // Attaches the full dump to every failure below, since a bare true-or-false check would not
    // show what was there.
    SCOPED_TRACE(dump);

    if (kind == "mp3") {
        EXPECT_TRUE(has("TBPM", "128"));
        EXPECT_TRUE(has("TKEY", "Am"));
        EXPECT_TRUE(has("TPE1", "Artist"));
        EXPECT_TRUE(has("TXXX:BPM_FLOAT", "127.50"));
        EXPECT_TRUE(has("TXXX:CAMELOT", "8A"));
        EXPECT_EQ(countKey("TXXX:CAMELOT"), 1);
        EXPECT_TRUE(has("TXXX:LUFS_INTEGRATED", "-8.46"));
        EXPECT_TRUE(has("TXXX:TRUE_PEAK_DB", "-0.10"));
        EXPECT_TRUE(has("TXXX:VELMORA_GRADE", "B"));
        EXPECT_TRUE(has("TXXX:VELMORA_TRANSCODE_SUSPECTED", "false"));
        EXPECT_TRUE(has("COMM:", "main comment"));
        EXPECT_TRUE(has("COMM:extra", "keep me"));
        EXPECT_TRUE(has("GEOB:blob", "000102"));
        EXPECT_EQ(countKey("TXXX:NOT_WRITTEN"), 0);
    } else if (kind == "flac") {
        // The order is checked as well: the new CAMELOT stands where the old one was, before the
        // malformed entry, and fields that are new to the file follow at the end. Comparing the
        // whole list also proves that nothing else was added.
        const Lines expected = {
            {"ARTIST", "One"},          {"ARTIST", "Two"},      {"replaygain_track_gain", "-6.20 dB"},
            {"CAMELOT", "8A"},          {"no equals sign", ""}, {"BPM", "128"},
            {"BPM_FLOAT", "127.50"},    {"INITIALKEY", "Am"},   {"LUFS_INTEGRATED", "-8.46"},
            {"TRUE_PEAK_DB", "-0.10"},  {"VELMORA_GRADE", "B"}, {"VELMORA_TRANSCODE_SUSPECTED", "false"},
            {"vendor", "test vendor\n"}};
        EXPECT_EQ(after, expected);
        // Has the flac tool decode the file and verify it, beyond reading the tags.
        EXPECT_EQ(VelmoraTest::runCommand("flac -t -s " + VelmoraTest::shellQuote(file.string())), 0);
    } else {
        EXPECT_TRUE(has("tmpo", "128"));
        EXPECT_TRUE(has("(c)ART", "Artist"));
        EXPECT_TRUE(has("----:com.apple.iTunes:BPM_FLOAT", "127.50"));
        EXPECT_TRUE(has("----:com.apple.iTunes:CAMELOT", "8A"));
        EXPECT_EQ(countKey("----:com.apple.iTunes:CAMELOT"), 1);
        EXPECT_TRUE(has("----:com.apple.iTunes:initialkey", "Am"));
        EXPECT_TRUE(has("----:com.apple.iTunes:LUFS_INTEGRATED", "-8.46"));
        EXPECT_TRUE(has("----:com.apple.iTunes:TRUE_PEAK_DB", "-0.10"));
        EXPECT_TRUE(has("----:com.apple.iTunes:VELMORA_GRADE", "B"));
        EXPECT_TRUE(has("----:com.apple.iTunes:VELMORA_TRANSCODE_SUSPECTED", "false"));
        EXPECT_TRUE(has("----:org.example:KEEP", "kept"));
    }

    const auto probe = ffprobeTags(file);
    // ffprobe has no name for the MP4 tempo item; mutagen saw it above.
    if (kind == "mp3") {
        EXPECT_EQ(probe.count("TBPM") ? probe.at("TBPM") : "", "128");
    } else if (kind == "flac") {
        EXPECT_EQ(probe.count("BPM") ? probe.at("BPM") : "", "128");
    }
    // These three must come out the same for all formats, whatever container they were stored in.
    EXPECT_EQ(probe.count("BPM_FLOAT") ? probe.at("BPM_FLOAT") : "", "127.50");
    EXPECT_EQ(probe.count("CAMELOT") ? probe.at("CAMELOT") : "", "8A");
    EXPECT_EQ(probe.count("LUFS_INTEGRATED") ? probe.at("LUFS_INTEGRATED") : "", "-8.46");
    EXPECT_EQ(VelmoraTest::decodedAudioHash(file), decoded);

    // What we read back is what we wrote.
    const ReadTags again = writer->read(file);
    // The read gives the rounded whole-number tempo, not the 127.5 that was asked for.
    EXPECT_EQ(again.bpm, 128);
    EXPECT_EQ(again.camelotKey, "8A");
    EXPECT_EQ(again.musicalKey, "Am");
    // Two decimals were stored, so -8.456 reads back as -8.46.
    EXPECT_EQ(again.lufsIntegrated, -8.46);
    EXPECT_EQ(again.truePeakDB, -0.1);
    EXPECT_EQ(again.qualityGrade, "B");
    EXPECT_EQ(again.transcodeSuspected, false);
}

// Four kinds times two locales make eight tests.
INSTANTIATE_TEST_SUITE_P(Formats, PeerRead,
                         ::testing::Combine(::testing::Values("mp3", "m4a", "alac", "flac"),
                                            ::testing::Values("C", "de_DE.UTF-8")),
                         [](const auto& info) {
                             // Test names cannot hold the "-" and "." of the locale name, so a
                             // fixed suffix stands in for it, as in "flac_de_DE"; the C locale
                             // gets none.
                             return std::get<0>(info.param) +
                                    (std::get<1>(info.param) == "C" ? "" : "_de_DE");
                         });

} // namespace
