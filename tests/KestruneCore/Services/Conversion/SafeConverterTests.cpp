/*
 * Drives the converter, the remuxer and the planner over small audio files that FFmpeg generates
 * on the spot, then reads the results back with ffprobe and ffmpeg rather than relying on the
 * converter's own account. Success tests compare format, codec, rate, channels, depth, packets and
 * tags. Failure tests check the kind and text of the error and also the folder, which must hold no
 * partial or temporary file afterwards. Encoders that FFmpeg may lack are asked for first and
 * their cases left out, and the full-disk test is skipped where its scratch drive cannot be
 * mounted.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "KestruneCore/Services/Conversion/ConversionPlanner.h"
#include "KestruneCore/Services/Conversion/SafeConverter.h"
#include "KestruneCore/Services/Devices/DeviceProfileCatalog.h"
#include "KestruneCore/Services/Probe/MetadataExtractor.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/FileHashing.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
using namespace KestruneCore::SafeConverter;
namespace fs = std::filesystem;
using VelmoraTest::AudioSpec;
using VelmoraTest::ffprobeValue;
using VelmoraTest::folderNames;
using VelmoraTest::makeAudio;
using VelmoraTest::TempDir;

namespace {

// Hashes the encoded packets of the first audio stream. With "-c copy" nothing is decoded, and the
// md5 muxer writes one "MD5=..." text to standard output, so equal results mean equal packet bytes
// in the same order, whichever container holds them.
std::string packetMD5(const fs::path& file) {
    return VelmoraTest::captureCommand("ffmpeg -hide_banner -nostdin -loglevel error -i " +
                                       VelmoraTest::shellQuote(file.string()) +
                                       " -map 0:a:0 -c copy -f md5 -");
}

// Depth as ffprobe reports it, from two fields. FLAC and ALAC carry their depth in
// bits_per_raw_sample, while PCM is described by bits_per_sample, so an empty, "N/A" or "0" first
// answer falls through to the second. AAC has no stored depth and ends as "0", which is what its
// case expects.
std::string bits(const fs::path& file) {
    std::string raw = ffprobeValue(file, "stream", "bits_per_raw_sample");
    if (raw.empty() || raw == "N/A" || raw == "0")
        raw = ffprobeValue(file, "stream", "bits_per_sample");
    return raw;
}

// The values stay as ffprobe's text, so a case can list exactly what the tool prints, including
// the comma-separated family name it gives for MP4 files. The defaulted comparison requires all
// five to match.
struct Probe {
    std::string format, codec, rate, channels, depth;
    bool operator==(const Probe&) const = default;
};
// GoogleTest finds this operator when an EXPECT_EQ on two probes fails and prints both in words;
// without it the message would show raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Probe& p) {
    return os << p.format << " " << p.codec << " " << p.rate << " " << p.channels << " " << p.depth;
}
Probe probe(const fs::path& file) {
    return {ffprobeValue(file, "format", "format_name"), ffprobeValue(file, "stream", "codec_name"),
            ffprobeValue(file, "stream", "sample_rate"), ffprobeValue(file, "stream", "channels"),
            bits(file)};
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own TempDir.
// The folder listings below depend on this: they count or name the exact files a single test has
// made.
class SafeConverterTest : public ::testing::Test {
protected:
    TempDir dir;
};

// Each plan is converted once and the new file probed. The braces of a plan hold container, sample
// rate, bit depth, channels, codec and bit rate in that order; an empty pair leaves that choice to
// the converter.
TEST_F(SafeConverterTest, ConvertWritesWhatThePlanSays) {
    const fs::path flac96 =
        makeAudio(dir / "hi.flac", AudioSpec{2.0, 96000, 2, "sine=frequency=440:sample_rate={rate}",
                                             "-c:a flac -sample_fmt s32 -bits_per_raw_sample 24"});
    const fs::path wav6 =
        makeAudio(dir / "six.wav",
                  AudioSpec{2.0, 44100, 6, "anoisesrc=sample_rate={rate}:amplitude=0.5", "-c:a pcm_s16le"});
    struct Case {
        std::string name;
        fs::path source;
        ConversionPlan plan;
        std::string extension;
        Probe expected;
    };
    // Both sources are used against several targets so that each property changes somewhere: 96000
    // Hz goes down to 48000 or 44100, six channels go to two, and 24 bits are kept or 16 reduced
    // to 8. MP4 without a codec gives ALAC, with AudioCodec::aac it gives AAC.
    const std::vector<Case> cases = {
        {"flac at a lower rate",
         flac96,
         {ContainerKind::flac, 48000, 24, 2, {}, {}},
         "flac",
         {"flac", "flac", "48000", "2", "24"}},
        {"six channels mixed to wav",
         wav6,
         {ContainerKind::wav, 44100, 16, 2, {}, {}},
         "wav",
         {"wav", "pcm_s16le", "44100", "2", "16"}},
        {"aiff is big-endian",
         flac96,
         {ContainerKind::aiff, 44100, 24, {}, {}, {}},
         "aiff",
         {"aiff", "pcm_s24be", "44100", "2", "24"}},
        {"alac in m4a",
         flac96,
         {ContainerKind::mp4, 48000, 24, {}, {}, {}},
         "m4a",
         {"mov,mp4,m4a,3gp,3g2,mj2", "alac", "48000", "2", "24"}},
        {"aac in m4a",
         wav6,
         {ContainerKind::mp4, {}, {}, 2, AudioCodec::aac, {}},
         "m4a",
         {"mov,mp4,m4a,3gp,3g2,mj2", "aac", "44100", "2", "0"}},
        {"nothing set keeps rate and channels at 16 bits",
         wav6,
         {ContainerKind::wav, {}, {}, {}, {}, {}},
         "wav",
         {"wav", "pcm_s16le", "44100", "6", "16"}},
        {"8-bit wav",
         wav6,
         {ContainerKind::wav, 44100, 8, 2, {}, {}},
         "wav",
         {"wav", "pcm_u8", "44100", "2", "8"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The running number keeps outputs with the same extension apart. The checks after the
        // loop open out0.flac and out4.m4a by that number, so a case inserted before the AAC one
        // shifts the names and those lines must follow.
        const fs::path out = dir / ("out" + std::to_string(n++) + "." + c.extension);
        ASSERT_NO_THROW(convert(c.source, out, c.plan)) << c.name;
        EXPECT_EQ(probe(out), c.expected) << c.name;
    }
    // FFmpeg's AAC encoder asked for 320 kbit/s spends about 224 on 2 s of noise (as its own command
    // line tool does); its default of 128 would stay far below.
    const int aacRate = std::stoi(ffprobeValue(dir / "out4.m4a", "stream", "bit_rate"));
    EXPECT_GT(aacRate, 200000);
    // A resampler that drops its last buffered samples would shorten the file. The tolerance of
    // 0.01 s is 480 frames at 48000 Hz, out of 96000 for the whole two seconds.
    const double duration = std::stod(ffprobeValue(dir / "out0.flac", "format", "duration"));
    EXPECT_NEAR(duration, 2.0, 0.01);
    // Two sources and seven cases make nine names; a tenth would be a leftover.
    EXPECT_EQ(folderNames(dir.path()).size(), 2 + cases.size()); // no temporary left behind
}

// The sources carry misleading extensions on purpose: "-f ipod" puts an M4A into a file called
// .mp3, and "-f mp3" does the reverse. The remux must therefore work from the content and the
// container it is given, and must copy packets rather than encode again.
TEST_F(SafeConverterTest, RemuxKeepsEveryPacketInTheContainerItNames) {
    struct Case {
        std::string encoder, args, name;
        ContainerKind container;
        std::string out, format;
    };
    const std::vector<Case> cases = {
        {"aac", "-c:a aac -b:a 128k -f ipod", "aac-named.mp3", ContainerKind::mp4, "x.m4a",
         "mov,mp4,m4a,3gp,3g2,mj2"},
        {"libmp3lame", "-c:a libmp3lame -b:a 128k -f mp3", "mp3-named.m4a", ContainerKind::mp3, "x.mp3",
         "mp3"},
    };
    for (const Case& c : cases) {
        if (!VelmoraTest::ffmpegHasEncoder(c.encoder))
            continue;
        const fs::path src =
            makeAudio(dir / c.name, AudioSpec{3.0, 44100, 2, "sine=frequency=440:sample_rate={rate}",
                                              "-metadata title=Kept " + c.args});
        const fs::path out = dir / ("remux-" + c.out);
        ASSERT_NO_THROW(remux(src, out, c.container)) << c.name;
        EXPECT_EQ(ffprobeValue(out, "format", "format_name"), c.format);
        const std::string md5 = packetMD5(src);
        // Two failed ffmpeg calls could return equal text and pass the comparison that follows, so
        // the source's result is first checked for a real hash.
        ASSERT_NE(md5.find("MD5="), std::string::npos) << md5;
        EXPECT_EQ(packetMD5(out), md5) << c.name;
        EXPECT_EQ(ffprobeValue(out, "format_tags", "title"), "Kept");
    }
}

// What ffprobe reads back, in the terms of a player profile.
std::optional<AudioCodec> codecOf(const std::string& ffprobeCodec) {
    // All PCM names start with "pcm_", and the byte order at the end separates the two profiles'
    // terms: pcm_s24be counts as AIFF, pcm_s16le as WAV. pcm_u8 has no byte order and falls to WAV
    // as well.
    if (ffprobeCodec.rfind("pcm_", 0) == 0)
        return ffprobeCodec.size() > 2 && ffprobeCodec.compare(ffprobeCodec.size() - 2, 2, "be") == 0
                   ? AudioCodec::aiff
                   : AudioCodec::wav;
    return audioCodecFromString(ffprobeCodec);
}

// Follows a file through the whole chain: extract its metadata, probe its container, plan for the
// chosen players, then convert or remux as the plan says. The output is judged against the same
// profiles the planner was given, so a plan that one of them cannot play fails here.
TEST_F(SafeConverterTest, PlannedOutputsPlayOnEveryChosenPlayer) {
    const auto catalog = DeviceProfileCatalog::loadBundled();
    const auto universal = catalog.profiles({"preset.universal-dj"});
    const auto cdEra = catalog.profiles({"preset.universal-dj", "preset.legacy-cd"});
    const std::string tone = "sine=frequency=440:sample_rate={rate}";
    struct Case {
        std::string name;
        AudioSpec audio;
        std::vector<DeviceProfile> profiles;
        // Pins the planner's choice as well as its result. A file whose codec the players take but
        // whose extension contradicts its container should be remuxed; the others need new
        // samples.
        std::string expectedKind;
    };
    std::vector<Case> cases = {
        {"hi.flac",
         {2.0, 96000, 2, tone, "-c:a flac -sample_fmt s32 -bits_per_raw_sample 24"},
         universal,
         "convert"},
        {"six.wav", {2.0, 44100, 6, tone, "-c:a pcm_s16le"}, universal, "convert"},
        {"float.wav", {2.0, 44100, 2, tone, "-c:a pcm_f32le"}, universal, "convert"},
        {"hi48.aiff", {2.0, 48000, 2, tone, "-c:a pcm_s24be"}, cdEra, "convert"},
        {"aac-named.mp3", {2.0, 44100, 2, tone, "-c:a aac -f ipod"}, universal, "remux"},
    };
    // Opus and MP3 sources depend on optional external encoder libraries, so these cases join the
    // table just when this FFmpeg has them.
    if (VelmoraTest::ffmpegHasEncoder("libopus"))
        cases.push_back({"voice.opus", {2.0, 48000, 2, tone, "-c:a libopus"}, universal, "convert"});
    if (VelmoraTest::ffmpegHasEncoder("libmp3lame"))
        cases.push_back(
            {"mp3-named.m4a", {2.0, 44100, 2, tone, "-c:a libmp3lame -f mp3"}, universal, "remux"});
    for (const Case& c : cases) {
        const fs::path src = makeAudio(dir / c.name, c.audio);
        const ExtractedMetadata m = MetadataExtractor().extract(src);
        // The planner receives the track as the extractor describes it, not as the case's
        // AudioSpec does, so an extraction mistake also shows up in the plan.
        Track track;
        track.fingerprint.absolutePath = src.string();
        track.codec = m.codec;
        track.sampleRate = m.sampleRate;
        track.channels = m.channels;
        track.bitDepth = m.bitDepth;
        const auto planned = ConversionPlanner::plan(track, ContainerProber::probe(src), c.profiles);
        ASSERT_TRUE(planned) << c.name;
        EXPECT_EQ(planned->isRemux() ? "remux" : "convert", c.expectedKind) << c.name;
        // A planned job is either a remux or a conversion, and only the matching accessor is
        // dereferenced on each branch. Keep the isRemux() test in front of both.
        const ContainerKind container =
            planned->isRemux() ? *planned->remuxContainer() : planned->plan()->targetContainer;
        // The source's full name stays inside the output's, as in "planned-hi.flac.flac", which
        // keeps cases apart. MP4 needs its own branch because the file extension is m4a rather
        // than the container's name.
        const fs::path out = dir / ("planned-" + c.name + "." +
                                    (container == ContainerKind::mp4 ? "m4a" : toString(container)));
        if (planned->isRemux())
            remux(src, out, *planned->remuxContainer());
        else
            convert(src, out, *planned->plan());

        // The output is what its container says it is, and every player accepts it.
        const ExtractedMetadata written = MetadataExtractor().extract(out);
        const auto codec = codecOf(ffprobeValue(out, "stream", "codec_name"));
        ASSERT_TRUE(codec) << c.name;
        EXPECT_EQ(written.codec, *codec) << c.name;
        const std::int64_t rate = std::stoll(ffprobeValue(out, "stream", "sample_rate"));
        EXPECT_LE(std::stoll(ffprobeValue(out, "stream", "channels")), 2) << c.name;
        for (const DeviceProfile& p : c.profiles) {
            EXPECT_TRUE(p.codecs.count(*codec)) << c.name << " on " << p.id;
            EXPECT_TRUE(p.sampleRates.count(rate)) << c.name << " on " << p.id;
            // Bit depth is checked for lossless codecs alone: for AAC the helper returns "0", a
            // depth that says nothing about playback.
            if (isLossless(*codec)) {
                EXPECT_TRUE(p.bitDepths.count(std::stoll(bits(out)))) << c.name << " on " << p.id;
            }
        }
        // A remux owes more than playability: the same packets as its source, in the container the
        // planner named.
        if (planned->isRemux()) {
            EXPECT_EQ(packetMD5(out), packetMD5(src)) << c.name;
            EXPECT_EQ(ContainerProber::probe(out).kind, *planned->remuxContainer()) << c.name;
        }
    }
}

// Goes through refusals one after another in a single folder: unsupported containers, outputs that
// already exist, a missing source, a source without audio and a codec the target container cannot
// take. The contents of the old files are compared after the attempts that aim at them.
TEST_F(SafeConverterTest, FailuresLeaveExistingFilesAlone) {
    const fs::path src = makeAudio(
        dir / "a.wav", AudioSpec{1.0, 44100, 2, "sine=frequency=440:sample_rate={rate}", "-c:a pcm_s16le"});
    const std::string srcHash = KestruneSupport::sha256HexOfFile(src);
    const fs::path existing = dir / "existing.mp3";
    KestruneSupport::writeFileAtomically(existing, std::string("keep me"));

    // These containers are refused on the lossless path, as no target codec is given. The output
    // path already exists too, so the exact description matters: it proves that the container
    // check answered, not the one for an existing file.
    for (ContainerKind c : {ContainerKind::mp3, ContainerKind::ogg, ContainerKind::unknown}) {
        try {
            convert(src, existing, ConversionPlan{c, {}, {}, {}, {}, {}});
            FAIL() << "converted to " << toString(c);
        } catch (const ConversionError& e) {
            EXPECT_EQ(e.kind(), ConversionError::Case::writerFailed);
            EXPECT_EQ(e.underlying()->description,
                      "Lossless convert path doesn't support output container ." + toString(c));
            EXPECT_NE(
                std::string(e.what()).find("writerFailed(underlying: Error Domain=SafeConverter Code=1 "
                                           "\"Lossless convert path doesn't support output container ." +
                                           toString(c) + "\")"),
                std::string::npos)
                << e.what();
        }
    }
    // An existing output, or the source itself, is never replaced.
    for (const fs::path& out : {existing, src, dir / "." / "a.wav"}) {
        try {
            convert(src, out, ConversionPlan{ContainerKind::wav, {}, {}, {}, {}, {}});
            FAIL() << "wrote over " << out;
        } catch (const ConversionError& e) {
            EXPECT_EQ(e.kind(), ConversionError::Case::writerFailed) << e.what();
        }
        // Remuxing has to refuse the same three outputs as converting does.
        EXPECT_THROW(remux(src, out, ContainerKind::wav), ConversionError);
    }
    EXPECT_EQ(VelmoraTest::readBytes(existing),
              std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_EQ(KestruneSupport::sha256HexOfFile(src), srcHash);

    try {
        convert(dir / "missing.flac", dir / "m.wav", ConversionPlan{ContainerKind::wav, {}, {}, {}, {}, {}});
        FAIL();
    } catch (const ConversionError& e) {
        // A missing source has its own error kind, apart from the writer's, and its text carries
        // the path as a file URL.
        EXPECT_EQ(e.kind(), ConversionError::Case::sourceUnreadable);
        EXPECT_EQ(std::string(e.what()),
                  "sourceUnreadable(\"file://" + (dir / "missing.flac").string() + "\")");
    }
    // 4096 letters under an .mp3 name: the extension suggests audio but the content holds none, so
    // the remux must throw.
    const fs::path text = dir / "notes.mp3";
    KestruneSupport::writeFileAtomically(text, std::string(4096, 'z'));
    EXPECT_THROW(remux(text, dir / "n.m4a", ContainerKind::mp4), ConversionError);
    // An MP3 stream cannot go into an M4A the way this muxer writes it: the writer's refusal ends the job.
    if (VelmoraTest::ffmpegHasEncoder("libmp3lame")) {
        const fs::path mp3 =
            makeAudio(dir / "s.mp3",
                      AudioSpec{1.0, 44100, 2, "sine=frequency=440:sample_rate={rate}", "-c:a libmp3lame"});
        try {
            remux(mp3, dir / "s.m4a", ContainerKind::mp4);
            FAIL();
        } catch (const ConversionError& e) {
            EXPECT_EQ(e.kind(), ConversionError::Case::writerFailed) << e.what();
        }
    }
    EXPECT_EQ(folderNames(dir.path()),
              (std::set<std::string>{"a.wav", "existing.mp3", "notes.mp3", "s.mp3"}));
}

// Writes into a tmpfs of 2 << 20 bytes, 2097152 in all. As a WAV, 30 s of 24-bit stereo at 44100
// Hz needs 30 * 44100 * 2 * 3 = 7938000 bytes, so the write must fail midway. The source lies
// outside the mount and takes none of its space.
TEST_F(SafeConverterTest, FullDiskEndsWithAnErrorAndNoPartialFile) {
    std::string whyNot;
    auto mount = VelmoraTest::ScratchMount::tmpfs(dir / "small", 2 << 20, whyNot);
    if (!mount)
        GTEST_SKIP() << whyNot;
    const fs::path src = makeAudio(
        dir / "long.flac", AudioSpec{30.0, 44100, 2, "sine=frequency=440:sample_rate={rate}", "-c:a flac"});
    for (ContainerKind c : {ContainerKind::wav, ContainerKind::mp4}) {
        try {
            // The output has no extension, so the container can come from the plan alone.
            convert(src, mount->path() / "out", ConversionPlan{c, {}, 24, {}, {}, {}});
            FAIL() << "a 30 s 24-bit file fitted into 2 MB";
        } catch (const ConversionError& e) {
            EXPECT_EQ(e.kind(), ConversionError::Case::writerFailed) << e.what();
            EXPECT_NE(std::string(e.what()).find("No space left"), std::string::npos) << e.what();
        }
        // Checked after each container, since a leftover of the first would also take space from
        // the second.
        EXPECT_TRUE(folderNames(mount->path()).empty());
    }
}

// SIGKILL cannot be caught, so no destructor or handler in the child gets to tidy up. The folder
// can be empty afterwards only if the unfinished output had no name in it.
TEST_F(SafeConverterTest, KilledJobLeavesNoFile) {
    // Minutes of work for the child: a long source resampled up and encoded.
    const fs::path src =
        makeAudio(dir / "long.wav",
                  AudioSpec{600.0, 8000, 1, "sine=frequency=440:sample_rate={rate}", "-c:a pcm_s16le"});
    const fs::path outDir = dir / "out";
    fs::create_directory(outDir);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into GoogleTest, where it would go on running tests and report
    // twice. It swallows any exception and leaves by _exit, which skips exit handlers and the
    // flushing of stdio buffers copied from the parent.
    if (child == 0) {
        try {
            convert(src, outDir / "x.flac", ConversionPlan{ContainerKind::flac, 192000, 24, 2, {}, {}});
        } catch (...) {
        }
        ::_exit(0);
    }
    // Wait until the child holds its unnamed output open (or has finished), then kill it.
    const fs::path fds = fs::path("/proc") / std::to_string(child) / "fd";
    bool writing = false;
    // Polls with a pause of 100 microseconds, so 200000 rounds wait at least 20 s before giving
    // up.
    for (int i = 0; i < 200000 && !writing; ++i) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            // A descriptor may close between listing and reading its link. That error gets its own
            // variable, so it does not end the walk: the target is then empty and does not match
            // the folder's path.
            std::error_code rec;
            const std::string target = fs::read_symlink(it->path(), rec).string();
            if (target.rfind(outDir.string(), 0) == 0)
                writing = true;
        }
        if (ec)
            break;
        ::usleep(100);
    }
    ::kill(child, SIGKILL);
    // Reaps the child and tells the two endings apart: a conversion that finished before the kill
    // exits normally, WIFSIGNALED is false, and the test fails instead of passing without having
    // interrupted anything.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(writing) << "the child never opened its output";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(folderNames(outDir).empty());
}

} // namespace

namespace {

// Every source container's tags reach the new file: the container's own (ID3, MP4, FLAC, RIFF) and
// the comments Ogg keeps on its audio stream (Vorbis, Opus).
TEST_F(SafeConverterTest, TagsComeAlongFromEverySourceContainer) {
    struct Case {
        std::string encoder, name, args;
    };
    // The encoder is listed apart from the arguments so that a source this FFmpeg cannot make is
    // skipped rather than failing the test.
    const std::vector<Case> sources = {
        {"libopus", "song.opus", "-c:a libopus -b:a 96k"},
        {"libvorbis", "song.ogg", "-c:a libvorbis"},
        {"flac", "song.flac", "-c:a flac"},
        {"libmp3lame", "song.mp3", "-c:a libmp3lame -b:a 128k"},
        {"aac", "song.m4a", "-c:a aac -b:a 128k -f ipod"},
        {"pcm_s16le", "song.wav", "-c:a pcm_s16le"},
    };
    // One lossy and one lossless target, since tags are written by different muxers for MP4 and
    // FLAC. Both change the rate from 48000 to 44100 Hz.
    const ConversionPlan toAAC{ContainerKind::mp4, 44100,           std::nullopt,
                               std::nullopt,       AudioCodec::aac, 256000};
    const ConversionPlan toFLAC{ContainerKind::flac, 44100, 16, std::nullopt, std::nullopt, std::nullopt};
    int n = 0;
    for (const Case& c : sources) {
        if (!VelmoraTest::ffmpegHasEncoder(c.encoder))
            continue;
        const fs::path src = makeAudio(
            dir / c.name,
            AudioSpec{1.0, 48000, 2, "sine=frequency=440:sample_rate={rate}",
                      "-metadata title=Ocean -metadata artist=Tide -metadata album=Shore " + c.args});
        for (const ConversionPlan& plan : {toAAC, toFLAC}) {
            // The counter runs across sources, giving out0.m4a, out1.flac, out2.m4a and so on,
            // because an existing output would be refused. A set targetCodec marks the AAC plan
            // and so picks the extension.
            const fs::path out = dir / fmt::format("out{}.{}", n++, plan.targetCodec ? "m4a" : "flac");
            ASSERT_NO_THROW(convert(src, out, plan)) << c.name;
            EXPECT_EQ(ffprobeValue(out, "format_tags", "title"), "Ocean") << c.name << " -> " << out;
            EXPECT_EQ(ffprobeValue(out, "format_tags", "artist"), "Tide") << c.name << " -> " << out;
            EXPECT_EQ(ffprobeValue(out, "format_tags", "album"), "Shore") << c.name << " -> " << out;
            // What described the old encoding does not describe the new one.
            EXPECT_EQ(ffprobeValue(out, "format_tags", "handler_name"), "") << c.name;
        }
    }
}

// The user's sentence depends on the error's kind and, for the writer, on its POSIX code. ENOSPC
// and EACCES come with the bare description "x" to show that the code decides, not the text; an
// FFmpeg error or no underlying error gets the general sentence.
TEST(ConversionErrorText, SaysWhatHappenedInPlainWords) {
    using U = UnderlyingError;
    const std::vector<std::pair<ConversionError, std::string>> table = {
        {ConversionError::writerFailed(
             U{"POSIX", EROFS, "Cannot write in /media/stick: Read-only file system"}),
         "The output folder is on a read-only drive. Choose another output folder."},
        {ConversionError::writerFailed(U{"POSIX", ENOSPC, "x"}),
         "The output drive is full. Free some space or choose another output folder."},
        {ConversionError::writerFailed(U{"POSIX", EACCES, "x"}),
         "You may not write into the output folder. Choose another output folder."},
        {ConversionError::writerFailed(U{"FFmpeg", -22, "Cannot encode"}),
         "The converted file could not be written."},
        {ConversionError::writerFailed(std::nullopt), "The converted file could not be written."},
        {ConversionError::sourceUnreadable("/Music/a.flac"),
         "The file could not be read. It may have been moved, renamed or deleted."},
        {ConversionError::readerFailed(U{"FFmpeg", -1094995529, "Cannot decode"}),
         "The file could not be decoded; it may be damaged."},
        {ConversionError::noAudioTrack("/a"), "The file holds no audio."},
    };
    for (const auto& [error, text] : table) {
        EXPECT_EQ(error.userMessage(), text) << error.what();
        // The particulars stay in what() for the debug log.
        EXPECT_NE(std::string(error.what()), text);
    }
}

} // namespace
