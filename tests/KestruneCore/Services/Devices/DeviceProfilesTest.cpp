/*
 * Checks four pieces of plain logic with values built in memory: decoding the catalogue of device
 * profiles, judging a track against profiles, wording byte counts, and grouping tracks by folder.
 * Small builders supply the JSON, profiles, inputs and tracks, so each case shows just the values
 * that matter to it. Most tests are tables of input and expected result, with the input added to
 * the failure message. The bundled catalogue is the one resource that is loaded.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "KestruneSupport/ByteCountFormatter.h"
#include "KestruneCore/Services/Devices/DeviceCompatibilityChecker.h"
#include "KestruneCore/Services/Devices/DeviceProfileCatalog.h"
#include "KestruneCore/Services/Library/TrackFolderGrouping.h"

using namespace KestruneCore;

namespace {

// Builds one valid profile to set beside broken or differing ones. The id is pasted in without
// escaping, and extra goes in before the closing brace, so it must begin with its own comma.
std::string profileJSON(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id +
           R"(","displayName":"X","vendor":"pioneer","sampleRates":[44100],"bitDepths":[16],"codecs":["mp3"])" +
           extra + "}";
}

// Turns the thrown error into a value a table can compare. If decoding succeeds, the failure is
// recorded with the document's text, and the value returned after it differs from the
// decodingFailed the table expects. An exception of another type passes through and fails the
// test.
DeviceProfileCatalog::LoadError::Kind loadErrorKind(const std::string& document) {
    try {
        DeviceProfileCatalog::decode(document);
    } catch (const DeviceProfileCatalog::LoadError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error for " << document;
    return DeviceProfileCatalog::LoadError::Kind::resourceMissing;
}

// Codecs come first here but last in DeviceProfile. Rates and depths have the same type, so the
// compiler would not notice if a caller swapped them.
DeviceProfile profile(std::set<AudioCodec> codecs, std::set<std::int64_t> rates,
                      std::set<std::int64_t> depths) {
    return DeviceProfile{"p", "P", Vendor::preset, std::move(rates), std::move(depths), std::move(codecs)};
}

// An empty optional stands for a property that could not be determined. The path matters for its
// extension, which the checker compares with the probed container; no file is opened.
DeviceCompatibilityChecker::Input input(std::optional<AudioCodec> codec, std::optional<std::int64_t> rate,
                                        std::optional<std::int64_t> depth, std::string path) {
    return {codec, rate, depth, std::move(path)};
}

} // namespace

TEST(DeviceProfileCatalog, BundledCatalogueLoadsAndHoldsTheDefaultSelection) {
    const auto catalog = DeviceProfileCatalog::loadBundled();
    ASSERT_FALSE(catalog.all().empty());
    EXPECT_TRUE(catalog.profile("preset.universal-dj").has_value());
    // insert() reports false in its second member for an id already in the set, so a repeated id
    // in the shipped catalogue is named in the failure.
    std::set<std::string> ids;
    for (const auto& p : catalog.all())
        EXPECT_TRUE(ids.insert(p.id).second) << p.id;
}

TEST(DeviceProfileCatalog, MissingResourceIsReportedNotReplacedByAnEmptyCatalogue) {
    try {
        // The loader is passed in, so a missing resource can be played out without touching the
        // real one. An empty optional has to raise an error that names the resource, as an empty
        // catalogue would look like a valid one.
        DeviceProfileCatalog::loadBundled([] { return std::optional<std::string>(); });
        FAIL();
    } catch (const DeviceProfileCatalog::LoadError& e) {
        EXPECT_EQ(e.kind(), DeviceProfileCatalog::LoadError::Kind::resourceMissing);
        EXPECT_NE(std::string(e.what()).find("DeviceProfiles.json"), std::string::npos);
    }
}

TEST(DeviceProfileCatalog, DecodesSetsAndKeepsFileOrder) {
    // Unknown keys, "other" at the top and "x" in a profile, are ignored. Repeated entries
    // collapse because the fields are sets: depths 24, 16, 24 become {16, 24}. Profile "b" stands
    // before "a" to show that the catalogue is not sorted by id, and its empty list of rates is
    // accepted.
    const auto catalog = DeviceProfileCatalog::decode(
        R"({"other":1,"profiles":[{"id":"b","displayName":"B","vendor":"denon","sampleRates":[],"bitDepths":[24,16,24],"codecs":["flac","flac"],"x":true},)" +
        profileJSON("a") + "]}");
    ASSERT_EQ(catalog.all().size(), 2u);
    EXPECT_EQ(catalog.all()[0].id, "b");
    EXPECT_EQ(catalog.all()[0].vendor, Vendor::denon);
    EXPECT_TRUE(catalog.all()[0].sampleRates.empty());
    EXPECT_EQ(catalog.all()[0].bitDepths, (std::set<std::int64_t>{16, 24}));
    EXPECT_EQ(catalog.all()[0].codecs, (std::set<AudioCodec>{AudioCodec::flac}));

    // Lookups follow the order of the ids, skip unknown ones and repeat repeated ones.
    const auto found = catalog.profiles({"a", "nope", "b", "a"});
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].id, "a");
    EXPECT_EQ(found[1].id, "b");
    EXPECT_EQ(found[2].id, "a");
    EXPECT_FALSE(catalog.profile("nope").has_value());

    // An empty list of profiles is valid; a missing "profiles" key, tested below, is not.
    EXPECT_TRUE(DeviceProfileCatalog::decode(R"({"profiles":[]})").all().empty());
}

TEST(DeviceProfileCatalog, AnyBadProfileMakesTheWholeDocumentInvalid) {
    using Kind = DeviceProfileCatalog::LoadError::Kind;
    // After the malformed documents come single faults in otherwise good profiles: no bitDepths,
    // "Pioneer" and "MP3" in the wrong case, a fractional rate, a rate given as text and a numeric
    // id. The last document repeats an id. Where a good profile stands beside the bad one, it must
    // not be salvaged.
    const std::vector<std::string> bad = {
        "not json",
        "[]",
        R"({"profile":[]})",
        R"({"profiles":{}})",
        R"({"profiles":[)" + profileJSON("a") +
            R"(,{"id":"b","displayName":"B","vendor":"pioneer","sampleRates":[44100],"codecs":["mp3"]}]})",
        R"({"profiles":[{"id":"a","displayName":"A","vendor":"Pioneer","sampleRates":[1],"bitDepths":[1],"codecs":["mp3"]}]})",
        R"({"profiles":[{"id":"a","displayName":"A","vendor":"pioneer","sampleRates":[1],"bitDepths":[1],"codecs":["MP3"]}]})",
        R"({"profiles":[{"id":"a","displayName":"A","vendor":"pioneer","sampleRates":[44100.5],"bitDepths":[1],"codecs":["mp3"]}]})",
        R"({"profiles":[{"id":"a","displayName":"A","vendor":"pioneer","sampleRates":["44100"],"bitDepths":[1],"codecs":["mp3"]}]})",
        R"({"profiles":[{"id":7,"displayName":"A","vendor":"pioneer","sampleRates":[1],"bitDepths":[1],"codecs":["mp3"]}]})",
        R"({"profiles":[)" + profileJSON("a") + "," + profileJSON("a") + "]}",
    };
    for (const auto& doc : bad)
        EXPECT_EQ(loadErrorKind(doc), Kind::decodingFailed) << doc;
}

// A track that fails on all four counts yields codec, sample rate, bit depth and container, in
// that order. The vectors are compared element by element, so a reordering in the checker fails
// here.
TEST(DeviceCompatibilityChecker, ReasonsComeInTheirFixedOrder) {
    const auto p = profile({AudioCodec::mp3}, {44100}, {16});
    const auto c = DeviceCompatibilityChecker::check(input(AudioCodec::flac, 96000, 24, "/m/Track.mp3"),
                                                     ContainerKind::flac, p);
    EXPECT_FALSE(c.ok);
    const std::vector<IncompatReason> expected = {
        IncompatReason::codecUnsupported(AudioCodec::flac), IncompatReason::sampleRateUnsupported(96000),
        IncompatReason::bitDepthUnsupported(24, false),
        IncompatReason::containerMismatch(ContainerKind::flac, "mp3")};
    EXPECT_EQ(c.reasons, expected);
}

TEST(DeviceCompatibilityChecker, SingleProfileCases) {
    // The profile takes AAC, Vorbis and Opus too, so that the container cases below cannot fail on
    // the codec and show the extension rule by itself.
    const auto p =
        profile({AudioCodec::mp3, AudioCodec::aac, AudioCodec::vorbis, AudioCodec::opus}, {44100}, {16});
    struct Case {
        DeviceCompatibilityChecker::Input track;
        std::optional<ContainerKind> probe;
        std::vector<IncompatReason> reasons;
    };
    // The extension is compared without regard to case, and .opus in Ogg and .aac in MP4 count as
    // matching. An absent or unknown container adds no reason, while an unknown codec is refused
    // like any other the profile does not list.
    const std::vector<Case> cases = {
        // No codec: only "unparseable", whatever else would fail.
        {input(std::nullopt, 8000, 32, "/a.mp3"), ContainerKind::mp4, {IncompatReason::unparseable()}},
        // Unknown rate and depth are not held against the track.
        {input(AudioCodec::mp3, std::nullopt, std::nullopt, "/a.mp3"), ContainerKind::mp3, {}},
        {input(AudioCodec::mp3, 44100, 32, "/a.mp3"),
         std::nullopt,
         {IncompatReason::bitDepthUnsupported(32, true)}},
        {input(AudioCodec::mp3, 44100, 16, "/Track.MP3"), ContainerKind::mp3, {}},
        {input(AudioCodec::mp3, 44100, 16, "/track.mp3"),
         ContainerKind::mp4,
         {IncompatReason::containerMismatch(ContainerKind::mp4, "mp3")}},
        {input(AudioCodec::opus, 44100, 16, "/track.opus"), ContainerKind::ogg, {}},
        {input(AudioCodec::aac, 44100, 16, "/track.aac"), ContainerKind::mp4, {}},
        {input(AudioCodec::mp3, 44100, 16, "/track.mp3"), ContainerKind::unknown, {}},
        {input(AudioCodec::unknown, 44100, 16, "/x.mp3"),
         std::nullopt,
         {IncompatReason::codecUnsupported(AudioCodec::unknown)}},
    };
    for (const auto& c : cases) {
        const auto result = DeviceCompatibilityChecker::check(c.track, c.probe, p);
        EXPECT_EQ(result.reasons, c.reasons) << c.track.absolutePath;
        // ok must agree with the list: true exactly when there are no reasons.
        EXPECT_EQ(result.ok, c.reasons.empty());
    }
    // A profile with no rates rejects every known rate and accepts an unknown one.
    const auto noRates = profile({AudioCodec::mp3}, {}, {16});
    EXPECT_FALSE(
        DeviceCompatibilityChecker::check(input(AudioCodec::mp3, 44100, 16, "/a.mp3"), {}, noRates).ok);
    EXPECT_TRUE(
        DeviceCompatibilityChecker::check(input(AudioCodec::mp3, std::nullopt, 16, "/a.mp3"), {}, noRates)
            .ok);
}

// Despite the name checkAny, one failing profile is enough to make the result not ok, even when
// another accepts the track.
TEST(DeviceCompatibilityChecker, AnyProfileUnitesDistinctReasonsOfFailingProfilesOnly) {
    const auto mp3Only = profile({AudioCodec::mp3}, {44100}, {16});
    const auto mp3Only48 = profile({AudioCodec::mp3}, {48000}, {16});
    const auto flacToo = profile({AudioCodec::mp3, AudioCodec::flac}, {44100, 96000}, {16, 24});
    const auto track = input(AudioCodec::flac, 96000, 24, "/a.flac");

    // Both profiles reject FLAC, and that reason must appear once, not once for each profile.
    auto both = DeviceCompatibilityChecker::checkAny(track, ContainerKind::flac, {mp3Only, mp3Only48});
    EXPECT_FALSE(both.ok);
    EXPECT_EQ(std::count(both.reasons.begin(), both.reasons.end(),
                         IncompatReason::codecUnsupported(AudioCodec::flac)),
              1);

    // flacToo accepts the track fully and adds nothing. mp3Only contributes codec, rate and depth;
    // the container agrees with the .flac extension, so the total is three.
    auto mixed = DeviceCompatibilityChecker::checkAny(track, ContainerKind::flac, {flacToo, mp3Only});
    EXPECT_FALSE(mixed.ok);
    EXPECT_EQ(mixed.reasons.size(), 3u);

    // With no profiles there is nothing to fail, and the result equals the compatible one.
    EXPECT_EQ(DeviceCompatibilityChecker::checkAny(track, ContainerKind::flac, {}),
              Compatibility::compatible());
}

TEST(ByteCountFormatter, FileStyleTexts) {
    // Units step by 1000. Kilobytes are whole numbers, megabytes show up to one decimal and
    // gigabytes up to two, with trailing zeros dropped. Rounding can move a value into the next
    // unit: 999'999 would round to 1000 KB and becomes "1 MB". Halves round away from zero, so
    // 1500 gives 2 KB and -2500 gives -3 KB.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "Zero KB"},        {1, "1 byte"},           {999, "999 bytes"},         {1000, "1 KB"},
        {1499, "1 KB"},        {1500, "2 KB"},          {999'499, "999 KB"},        {999'999, "1 MB"},
        {1'500'000, "1.5 MB"}, {12'345'678, "12.3 MB"}, {1'234'567'890, "1.23 GB"}, {2'000'000'000, "2 GB"},
        {-1, "-1 byte"},       {-2500, "-3 KB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(KestruneSupport::ByteCountFormatter::fileStyle(bytes), text) << bytes;
}

namespace {
// An absent grade leaves the track ungraded, which the breakdown must not count.
Track trackAt(const std::string& path, std::optional<QualityGrade> grade = std::nullopt) {
    Track t;
    t.id = KestruneSupport::UUID::random();
    t.fingerprint.absolutePath = path;
    t.grade = grade;
    return t;
}
} // namespace

TEST(TrackFolderGrouping, GroupsInFirstMetOrderWithBreakdowns) {
    EXPECT_TRUE(TrackFolderGrouping::group({}).empty());
    // Tracks of /M/A are scattered among the others, so grouping by neighbours alone would split
    // that folder. Eight tracks fall into five folders, in the order A, B, C, root, a.
    const std::vector<Track> tracks = {trackAt("/M/A/1.mp3", QualityGrade::good),
                                       trackAt("/M/B/2.mp3"),
                                       trackAt("/M/A/3.mp3", QualityGrade::good),
                                       trackAt("/M/C/4.mp3"),
                                       trackAt("/a.mp3"),
                                       trackAt("/M/A/5.mp3", QualityGrade::failed),
                                       trackAt("/M/a/6.mp3"),
                                       trackAt("/M/A/7.mp3")};
    const auto groups = TrackFolderGrouping::group(tracks);
    ASSERT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[0].folderPath, "/M/A");
    EXPECT_EQ(groups[0].id, "/M/A");
    EXPECT_EQ(groups[0].folderName, "A");
    ASSERT_EQ(groups[0].trackCount(), 4u);
    // Tracks keep their input order inside a group, so the second of /M/A is 3.mp3.
    EXPECT_EQ(groups[0].tracks[1].fingerprint.absolutePath, "/M/A/3.mp3");
    // Of the four tracks in this folder two are good and one failed; 7.mp3 has no grade, so the
    // counts add up to three.
    EXPECT_EQ(groups[0].gradeBreakdown,
              (std::map<QualityGrade, int>{{QualityGrade::good, 2}, {QualityGrade::failed, 1}}));
    EXPECT_EQ(groups[1].folderPath, "/M/B");
    EXPECT_TRUE(groups[1].gradeBreakdown.empty());
    EXPECT_EQ(groups[3].folderPath, "/");
    EXPECT_EQ(groups[3].folderName, "/");
    // Case is significant.
    EXPECT_EQ(groups[4].folderPath, "/M/a");
}

TEST(TrackFolderGrouping, PathRules) {
    // Each row gives a path, its folder and its last component. A trailing slash does not count as
    // an empty component: "/Music/House/" splits into "/Music" and "House". The root is its own
    // folder and name, a bare file name has an empty folder, and an empty path gives two empty
    // strings.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/Music/House/a.mp3", "/Music/House", "a.mp3"},
        {"/a.mp3", "/", "a.mp3"},
        {"/", "/", "/"},
        {"a.mp3", "", "a.mp3"},
        {"/Music/House/", "/Music", "House"},
        {"", "", ""},
    };
    for (const auto& [path, folder, last] : cases) {
        EXPECT_EQ(TrackFolderGrouping::deletingLastPathComponent(path), folder) << path;
        EXPECT_EQ(TrackFolderGrouping::lastPathComponent(path), last) << path;
    }
}
