/*
 * Checks the choice between leaving a track alone, re-wrapping it in another container and
 * converting it, given the players it has to work on. Small helpers build profiles, tracks and
 * expected plans, and one table runs them through ConversionPlanner::plan(), which gets the track,
 * what a probe found in the file, and the profiles. The rate and depth of a plan come from the
 * values that all profiles share, and the last test covers the rule for picking one from such a
 * set.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Services/Conversion/ConversionPlanner.h"

using namespace KestruneCore;

namespace {

using Rates = std::set<std::int64_t>;
using Codecs = std::set<AudioCodec>;

// The profiles have the same id, name and vendor, so in the table they differ only in codecs,
// rates and depths. A case that names only codecs gets 44100 and 48000 Hz with 16 and 24 bits.
DeviceProfile profile(Codecs codecs, Rates rates = {44100, 48000}, Rates depths = {16, 24}) {
    return DeviceProfile{"p", "P", Vendor::preset, std::move(rates), std::move(depths), std::move(codecs)};
}

// Vorbis and Opus are missing here, so a track in either is one that these players do not take.
const Codecs kEverything = {AudioCodec::mp3,  AudioCodec::aac, AudioCodec::alac,
                            AudioCodec::flac, AudioCodec::wav, AudioCodec::aiff};
// ALAC is left out along with FLAC, which leaves WAV and AIFF as the lossless formats.
const Codecs kNoFlac = {AudioCodec::mp3, AudioCodec::aac, AudioCodec::wav, AudioCodec::aiff};

// The path matters for its extension, which can disagree with the codec and the probed container.
// Rate, depth and channels may be empty, as for a file whose values are unknown.
Track track(std::string path, std::optional<AudioCodec> codec, std::optional<std::int64_t> rate,
            std::optional<std::int64_t> depth, std::optional<std::int64_t> channels) {
    Track t;
    t.fingerprint.absolutePath = std::move(path);
    t.codec = codec;
    t.sampleRate = rate;
    t.bitDepth = depth;
    t.channels = channels;
    return t;
}

// The two empty values at the end are the lossy codec and its bit rate, which a lossless plan does
// not set.
ConversionPlan lossless(ContainerKind c, std::int64_t rate, std::int64_t depth,
                        std::optional<std::int64_t> channels) {
    return ConversionPlan{c, rate, depth, channels, std::nullopt, std::nullopt};
}

TEST(ConversionPlanner, PlansOnlyWhatEveryPlayerAccepts) {
    using PC = ContainerProber::ProbedContainer;
    // The plan for lossy sources. Empty rate, depth and channels ask for no change, so the
    // six-channel Opus track is not mixed down, unlike the lossless ones.
    const ConversionPlan aac{ContainerKind::mp4, std::nullopt,    std::nullopt,
                             std::nullopt,       AudioCodec::aac, 320000};
    // An empty expected value means no conversion, whether because the track already plays
    // everywhere or because no acceptable plan exists. The case name tells which.
    struct Case {
        std::string name;
        Track track;
        std::optional<PC> probed;
        std::vector<DeviceProfile> profiles;
        std::optional<ConversionKind> expected;
    };
    // A lossless track keeps its own format if every player lists it; otherwise it moves to
    // another lossless format they share, as FLAC does to WAV. Rates go to a shared value: 96000
    // and 88200 both become 48000. Depths do too, and 8 bits are raised to 24 just as 32 are
    // lowered to it. If rate and depth are unknown, 44100 and 16 are used. An MP3 is re-wrapped
    // but never re-encoded, so one that also has a rate problem gets no plan. Re-wrapping needs a
    // probe that names a known container.
    const std::vector<Case> cases = {
        {"no profiles", track("/a.ogg", AudioCodec::vorbis, 44100, {}, 2), {}, {}, {}},
        {"mp3 accepted",
         track("/a.mp3", AudioCodec::mp3, 44100, {}, 2),
         PC{ContainerKind::mp3},
         {profile(kEverything)},
         {}},
        {"six-channel mp3 is not mixed down",
         track("/a.mp3", AudioCodec::mp3, 44100, {}, 6),
         {},
         {profile(kEverything)},
         {}},
        {"six-channel wav is mixed down and stays wav",
         track("/a.wav", AudioCodec::wav, 44100, 16, 6),
         PC{ContainerKind::wav},
         {profile(kEverything)},
         ConversionKind::convert(lossless(ContainerKind::wav, 44100, 16, 2))},
        {"24/96 wav on players taking wav keeps wav, only the rate changes",
         track("/a.wav", AudioCodec::wav, 96000, 24, 2),
         PC{ContainerKind::wav},
         {profile(kEverything), profile(kNoFlac)},
         ConversionKind::convert(lossless(ContainerKind::wav, 48000, 24, 2))},
        {"aiff at a rate nobody lists keeps aiff",
         track("/a.aiff", AudioCodec::aiff, 88200, 16, 2),
         PC{ContainerKind::aiff},
         {profile(kEverything)},
         ConversionKind::convert(lossless(ContainerKind::aiff, 48000, 16, 2))},
        {"wav where one player lacks wav goes to a format all list",
         track("/a.wav", AudioCodec::wav, 96000, 24, 2),
         PC{ContainerKind::wav},
         {profile(kEverything), profile({AudioCodec::flac, AudioCodec::aiff})},
         ConversionKind::convert(lossless(ContainerKind::flac, 48000, 24, 2))},
        {"aac named .mp3 is re-wrapped as mp4",
         track("/a.mp3", AudioCodec::aac, 44100, {}, 2),
         PC{ContainerKind::mp4},
         {profile(kEverything)},
         ConversionKind::remux(ContainerKind::mp4)},
        {"mp3 named .m4a is re-wrapped as mp3",
         track("/a.m4a", AudioCodec::mp3, 44100, {}, 2),
         PC{ContainerKind::mp3},
         {profile(kEverything)},
         ConversionKind::remux(ContainerKind::mp3)},
        {"alac named .mp3 with six channels converts",
         track("/a.mp3", AudioCodec::alac, 44100, 16, 6),
         PC{ContainerKind::mp4},
         {profile({AudioCodec::alac, AudioCodec::mp3})},
         ConversionKind::convert(lossless(ContainerKind::mp4, 44100, 16, 2))},
        {"mismatch and rate problem on mp3",
         track("/a.m4a", AudioCodec::mp3, 96000, {}, 2),
         PC{ContainerKind::mp3},
         {profile(kEverything)},
         {}},
        {"no probe, no remux",
         track("/a.mp3", AudioCodec::aac, 44100, {}, 2),
         {},
         {profile(kEverything)},
         {}},
        {"unknown probe, no remux",
         track("/a.mp3", AudioCodec::aac, 44100, {}, 2),
         PC{ContainerKind::unknown},
         {profile(kEverything)},
         {}},
        {"opus to aac",
         track("/a.opus", AudioCodec::opus, 48000, {}, 6),
         {},
         {profile(kEverything)},
         ConversionKind::convert(aac)},
        {"opus at a rate nobody lists gets a listed one",
         track("/a.opus", AudioCodec::opus, 48000, {}, 2),
         {},
         {profile(kEverything, {44100})},
         ConversionKind::convert(ConversionPlan{ContainerKind::mp4, 44100, {}, {}, AudioCodec::aac, 320000})},
        {"no aac anywhere, no lossy plan",
         track("/a.opus", AudioCodec::opus, 48000, {}, 2),
         {},
         {profile(kEverything), profile({AudioCodec::mp3, AudioCodec::wav})},
         {}},
        {"vorbis never converts",
         track("/a.ogg", AudioCodec::vorbis, 44100, {}, 2),
         {},
         {profile(kEverything)},
         {}},
        {"24/96 flac on flac players keeps flac",
         track("/a.flac", AudioCodec::flac, 96000, 24, 2),
         {},
         {profile(kEverything)},
         ConversionKind::convert(lossless(ContainerKind::flac, 48000, 24, 2))},
        {"flac where one player lacks flac goes to wav",
         track("/a.flac", AudioCodec::flac, 96000, 24, 2),
         {},
         {profile(kEverything), profile(kNoFlac)},
         ConversionKind::convert(lossless(ContainerKind::wav, 48000, 24, 2))},
        {"32-bit gets the highest shared depth",
         track("/a.wav", AudioCodec::wav, 44100, 32, 2),
         {},
         {profile(kNoFlac, {44100}, {16, 24})},
         ConversionKind::convert(lossless(ContainerKind::wav, 44100, 24, 2))},
        {"8-bit gets the highest shared depth",
         track("/a.aiff", AudioCodec::aiff, 44100, 8, 2),
         {},
         {profile({AudioCodec::aiff}, {44100})},
         ConversionKind::convert(lossless(ContainerKind::aiff, 44100, 24, 2))},
        {"players sharing no rate",
         track("/a.wav", AudioCodec::wav, 96000, 16, 2),
         {},
         {profile(kEverything, {44100}), profile(kEverything, {48000})},
         {}},
        {"unknown rate and depth with a down-mix",
         track("/a.wav", AudioCodec::wav, {}, {}, 6),
         {},
         {profile({AudioCodec::wav})},
         ConversionKind::convert(lossless(ContainerKind::wav, 44100, 16, 2))},
        {"alac with a depth problem on alac players",
         track("/a.m4a", AudioCodec::alac, 44100, 32, 2),
         PC{ContainerKind::mp4},
         {profile({AudioCodec::alac})},
         ConversionKind::convert(lossless(ContainerKind::mp4, 44100, 24, 2))},
        {"lossless source, no lossless format shared",
         track("/a.flac", AudioCodec::flac, 44100, 16, 2),
         {},
         {profile({AudioCodec::mp3, AudioCodec::aac})},
         {}},
        {"no known codec", track("/a.xyz", {}, 44100, 16, 2), {}, {profile(kEverything)}, {}},
    };
    // EXPECT and not ASSERT, so one failing case does not hide the ones after it; the name tells
    // them apart in the output.
    for (const Case& c : cases)
        EXPECT_EQ(ConversionPlanner::plan(c.track, c.probed, c.profiles), c.expected) << c.name;
}

// The highest value not above the limit wins. If all values are above it, the highest of them is
// taken, not the nearest: 32000 gives 48000 and not 44100. This is the rule by which the table
// turns 8 bits into 24.
TEST(ConversionPlanner, PickHighestPrefersTheLimitFromBelow) {
    EXPECT_EQ(ConversionPlanner::pickHighest({44100, 48000}, 96000), 48000);
    EXPECT_EQ(ConversionPlanner::pickHighest({44100, 48000}, 32000), 48000);
    // The limit itself counts as allowed, so a rate that is already listed stays as it is.
    EXPECT_EQ(ConversionPlanner::pickHighest({44100, 48000}, 44100), 44100);
    // An empty set is what players without a common rate leave, and there is then nothing to pick;
    // in the table, such players get no plan.
    EXPECT_EQ(ConversionPlanner::pickHighest({}, 44100), std::nullopt);
}

} // namespace
