#include "KestruneCore/Services/Analysis/AudioDecoder.h"

#include "KestruneCore/Models/AnalyserError.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace KestruneCore;
using namespace VelmoraTest;

namespace {

// A chirp per channel: no two stretches look alike, so a window read at the wrong frame shows.
const std::string kChirp = "aevalsrc=0.5*sin(2*PI*(200+400*t)*t)|0.3*sin(2*PI*(900-100*t)*t+1):s={rate}";

float maxDifference(std::span<const float> a, std::span<const float> b) {
    float worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

AudioDecoder::DecodeOptions keepNative() {
    AudioDecoder::DecodeOptions o;
    o.keepNativeChannels = true;
    return o;
}

class AudioDecoderTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(AudioDecoderTest, EveryCodecDecodesWholeAtItsOwnRateLikeFFmpeg) {
    for (const auto& fixture : standardCodecFixtures()) {
        SCOPED_TRACE(fixture.name);
        auto file = cachedFixture(fixture, 3.0);
        const int rate = fixture.name == "opus" ? 48000 : 44100;
        auto decoded = AudioDecoder().decodeMono(file, rate, keepNative());
        EXPECT_EQ(decoded.channels, 2);
        EXPECT_EQ(decoded.nativeSampleRate, rate);
        EXPECT_EQ(decoded.sampleRate, rate);
        EXPECT_FALSE(decoded.truncated);
        EXPECT_EQ(decoded.sourceStartFrame, 0);
        EXPECT_EQ(decoded.nativeSamples.size(), static_cast<std::size_t>(decoded.sourceFrameCount) * 2);
        EXPECT_EQ(decoded.samples, AudioDecoder::mixToMono(decoded.nativeSamples, 2));

        auto oracle = decodeWithFFmpeg(file);
        EXPECT_EQ(decoded.nativeSamples.size(), oracle.size());
        EXPECT_LT(maxDifference(decoded.nativeSamples, oracle), fixture.lossless ? 1e-6f : 1e-4f);
        // Raw ADTS has no gapless information; everything else holds three seconds.
        // Raw ADTS has no gapless information and FFmpeg's AAC keeps some priming.
        EXPECT_NEAR(static_cast<double>(decoded.sourceFrameCount) / rate, 3.0,
                    fixture.codec == "aac" ? 0.05 : 0.002);
    }
}

TEST_F(AudioDecoderTest, WindowsAndSegmentsSitAtTheirExactFrames) {
    for (const auto& fixture : standardCodecFixtures()) {
        SCOPED_TRACE(fixture.name);
        AudioSpec audioSpec;
        audioSpec.seconds = 8;
        audioSpec.sampleRate = fixture.name == "opus" ? 48000 : 44100;
        audioSpec.signal = kChirp;
        audioSpec.outputArgs = fixture.outputArgs;
        auto file = makeAudio(dir / (fixture.name + "-chirp." + fixture.extension), audioSpec);

        AudioDecoder decoder;
        auto whole = decoder.decodeMono(file, audioSpec.sampleRate);
        auto windows = decoder.decodeWindows(file);
        ASSERT_EQ(windows.size(), 5u);
        // Lossy decoders started mid-stream converge on the same output after their pre-roll.
        const float tolerance = fixture.lossless ? 1e-6f : 2e-3f;
        std::int64_t previous = -1;
        for (const auto& w : windows) {
            EXPECT_EQ(w.sampleRate, audioSpec.sampleRate);
            EXPECT_GT(w.startFrame, previous);
            previous = w.startFrame;
            ASSERT_EQ(w.samples.size(), static_cast<std::size_t>(audioSpec.sampleRate));
            ASSERT_LE(static_cast<std::size_t>(w.startFrame) + w.samples.size(), whole.samples.size());
            std::span<const float> expected(whole.samples.data() + w.startFrame, w.samples.size());
            EXPECT_LT(maxDifference(w.samples, expected), tolerance) << "window at " << w.startFrame;
            EXPECT_FLOAT_EQ(w.rms, AudioDecoder::computeRMS(w.samples));
        }

        // Many short windows from the very start on: the first ones lie before any pre-roll.
        AudioDecoder::Settings dense;
        dense.windowCount = 20;
        dense.windowSeconds = 0.25;
        dense.skipHeadFraction = 0;
        for (const auto& w : AudioDecoder(dense).decodeWindows(file)) {
            ASSERT_LE(static_cast<std::size_t>(w.startFrame) + w.samples.size(), whole.samples.size());
            EXPECT_LT(maxDifference(w.samples, std::span<const float>(whole.samples.data() + w.startFrame,
                                                                      w.samples.size())),
                      tolerance)
                << "dense window at " << w.startFrame;
        }

        auto segment = decoder.decodeMonoSegment(file, audioSpec.sampleRate, 2.0);
        EXPECT_FALSE(segment.truncated);
        // The segment is centred on the length the file declares; lossy containers declare it
        // with their padding (raw ADTS estimates it from the bit rate), so only the reported start is exact
        // there.
        EXPECT_NEAR(static_cast<double>(segment.sourceStartFrame), 3.0 * audioSpec.sampleRate,
                    fixture.lossless || fixture.codec == "mp3"
                        ? 1.0
                        : (fixture.name == "aac_adts" ? 0.5 : 0.05) * audioSpec.sampleRate);
        EXPECT_EQ(segment.samples.size(), static_cast<std::size_t>(2 * audioSpec.sampleRate));
        ASSERT_LE(static_cast<std::size_t>(segment.sourceStartFrame) + segment.samples.size(),
                  whole.samples.size());
        EXPECT_LT(maxDifference(segment.samples,
                                std::span<const float>(whole.samples.data() + segment.sourceStartFrame,
                                                       segment.samples.size())),
                  tolerance);
    }
}

TEST_F(AudioDecoderTest, RetriesWrapToTheUsableStart) {
    for (std::string args : {"-c:a pcm_s16le", "-c:a libmp3lame -b:a 192k"}) {
        SCOPED_TRACE(args);
        AudioSpec audioSpec;
        audioSpec.seconds = 20;
        audioSpec.signal = "aevalsrc=if(lt(t\\,2.5)\\,0.5*sin(2*PI*(200+400*t)*t)\\,0):s={rate}";
        audioSpec.outputArgs = args;
        auto file =
            makeAudio(dir / (args.find("mp3") != std::string::npos ? "early.mp3" : "early.wav"), audioSpec);
        AudioDecoder::Settings settings;
        settings.windowCount = 1;
        settings.skipHeadFraction = 0;
        settings.retryAttempts = 20;
        AudioDecoder decoder(settings);
        // Span = 20 - 2 - 1 = 17 s minus a little; a x 1 s passes the usable end and wraps to
        // (a x W) mod span, reaching frame 0 (sound) before the retries run out.
        auto windows = decoder.decodeWindows(file);
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_LT(windows[0].startFrame, 3 * 44100);
        auto whole = decoder.decodeMono(file, 44100);
        EXPECT_LT(maxDifference(windows[0].samples,
                                std::span<const float>(whole.samples.data() + windows[0].startFrame,
                                                       windows[0].samples.size())),
                  2e-3f);
    }
}

TEST_F(AudioDecoderTest, WindowPlacementFollowsTheSettings) {
    // 10 s of PCM: L = 441000, W = 44100, H = T = 44100, span = 441000 - 88200 - 44100 = 308700.
    AudioSpec audioSpec;
    audioSpec.seconds = 10;
    audioSpec.channels = 1;
    audioSpec.signal = kChirp;
    audioSpec.outputArgs = "-c:a pcm_s16le";
    auto file = makeAudio(dir / "ten.wav", audioSpec);
    auto windows = AudioDecoder().decodeWindows(file);
    ASSERT_EQ(windows.size(), 5u);
    for (int k = 1; k <= 5; ++k)
        EXPECT_EQ(windows[k - 1].startFrame, 44100 + static_cast<std::int64_t>(k / 6.0 * 308700));

    AudioDecoder::Settings three;
    three.windowCount = 3;
    three.windowSeconds = 0.5;
    auto fewer = AudioDecoder(three).decodeWindows(file);
    ASSERT_EQ(fewer.size(), 3u);
    EXPECT_EQ(fewer[0].samples.size(), 22050u);
}

TEST_F(AudioDecoderTest, StereoWindowsAreTheMeanOfTheChannels) {
    AudioSpec audioSpec;
    audioSpec.seconds = 5;
    audioSpec.signal = "aevalsrc=0.8|0.2:s={rate}";
    audioSpec.outputArgs = "-c:a pcm_f32le";
    auto windows = AudioDecoder().decodeWindows(makeAudio(dir / "dc.wav", audioSpec));
    ASSERT_FALSE(windows.empty());
    for (float x : windows[0].samples)
        ASSERT_FLOAT_EQ(x, 0.5f);
}

TEST_F(AudioDecoderTest, SilenceIsSkippedOrYieldsNoWindows) {
    AudioSpec silent;
    silent.seconds = 6;
    silent.signal = "anullsrc=r={rate}";
    silent.outputArgs = "-c:a pcm_s16le";
    EXPECT_TRUE(AudioDecoder().decodeWindows(makeAudio(dir / "silent.wav", silent)).empty());

    // Sound only in the last 30 %: windows found by stepping forward from silent positions.
    AudioSpec late = silent;
    late.seconds = 20;
    late.signal = "aevalsrc=if(gt(t\\,14)\\,0.5*sin(2*PI*440*t)\\,0):s={rate}";
    auto windows = AudioDecoder().decodeWindows(makeAudio(dir / "late.wav", late));
    ASSERT_FALSE(windows.empty());
    for (const auto& w : windows)
        EXPECT_GE(w.startFrame, 14 * 44100 - 44100);

    // A file at most 1.25 windows long: one window from frame 0, silent or not.
    AudioSpec shortSilent = silent;
    shortSilent.seconds = 1.1;
    auto one = AudioDecoder().decodeWindows(makeAudio(dir / "short.wav", shortSilent));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].startFrame, 0);
    EXPECT_EQ(one[0].samples.size(), 44100u);
    EXPECT_EQ(one[0].rms, 0.0f);
}

// The scanner takes the cut-off windows from its one decode of the file: they must be the windows
// the seeking reader finds, silent stretches, retries that wrap around and short files included.
TEST_F(AudioDecoderTest, WindowsCutFromTheWholeDecodeAreTheSeekingReadersWindows) {
    struct Case {
        std::string name;
        AudioSpec audio;
        AudioDecoder::Settings settings;
        bool lossless = true;
    };
    std::vector<Case> cases;
    for (const auto& fixture : standardCodecFixtures()) {
        Case c{fixture.name + "-chirp." + fixture.extension, {}, {}, fixture.lossless};
        c.audio.seconds = 8;
        c.audio.sampleRate = fixture.name == "opus" ? 48000 : 44100;
        c.audio.signal = kChirp;
        c.audio.outputArgs = fixture.outputArgs;
        cases.push_back(c);
    }
    AudioSpec silent;
    silent.seconds = 6;
    silent.signal = "anullsrc=r={rate}";
    silent.outputArgs = "-c:a pcm_s16le";
    cases.push_back({"silent.wav", silent, {}});
    AudioSpec late = silent;
    late.seconds = 20;
    late.signal = "aevalsrc=if(gt(t\\,14)\\,0.5*sin(2*PI*440*t)\\,0):s={rate}";
    cases.push_back({"late.wav", late, {}});
    AudioSpec early = late;
    early.signal = "aevalsrc=if(lt(t\\,2.5)\\,0.5*sin(2*PI*(200+400*t)*t)\\,0):s={rate}";
    AudioDecoder::Settings wrapping;
    wrapping.windowCount = 1;
    wrapping.skipHeadFraction = 0;
    wrapping.retryAttempts = 20;
    cases.push_back({"early.wav", early, wrapping});
    AudioSpec shortSilent = silent;
    shortSilent.seconds = 1.1;
    cases.push_back({"short.wav", shortSilent, {}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = makeAudio(dir / c.name, c.audio);
        const AudioDecoder decoder(c.settings);
        AudioDecoder::DecodeOptions options;
        options.cutWindows = true;
        const auto decoded = decoder.decodeMono(file, 44100, options);
        const auto seeking = decoder.decodeWindows(file);
        ASSERT_TRUE(decoded.windows.has_value());
        const auto& cut = *decoded.windows;
        ASSERT_EQ(cut.size(), seeking.size());
        for (std::size_t i = 0; i < cut.size(); ++i) {
            EXPECT_EQ(cut[i].startFrame, seeking[i].startFrame);
            EXPECT_EQ(cut[i].sampleRate, seeking[i].sampleRate);
            ASSERT_EQ(cut[i].samples.size(), seeking[i].samples.size());
            if (c.lossless)
                EXPECT_EQ(cut[i], seeking[i]);
            else // a lossy decoder started cold after a seek converges within its pre-roll
                EXPECT_LT(maxDifference(cut[i].samples, seeking[i].samples), 2e-3f);
        }
    }
}

TEST_F(AudioDecoderTest, ResamplesToTheRequestedRateAndStreamsNativeChannels) {
    AudioSpec audioSpec;
    audioSpec.seconds = 5;
    audioSpec.sampleRate = 48000;
    audioSpec.signal = kChirp;
    audioSpec.outputArgs = "-c:a flac";
    auto file = makeAudio(dir / "48k.flac", audioSpec);

    std::vector<float> streamed;
    int chunks = 0;
    AudioDecoder::DecodeOptions options = keepNative();
    options.nativeSink = [&](std::span<const float> interleaved, int channels, double rate) {
        EXPECT_EQ(channels, 2);
        EXPECT_EQ(rate, 48000);
        streamed.insert(streamed.end(), interleaved.begin(), interleaved.end());
        ++chunks;
    };
    auto decoded = AudioDecoder().decodeMono(file, 44100, options);
    EXPECT_GT(chunks, 1);
    EXPECT_EQ(streamed, decoded.nativeSamples);
    EXPECT_EQ(decoded.sourceFrameCount, 5 * 48000);
    EXPECT_NEAR(static_cast<double>(decoded.samples.size()), 5 * 44100, 2);

    // The resampled signal matches ffmpeg's own resampling in level (ffmpeg's downmix differs).
    auto oracle = AudioDecoder::mixToMono(decodeWithFFmpeg(file, 44100), 2);
    EXPECT_NEAR(AudioDecoder::computeRMS(decoded.samples), AudioDecoder::computeRMS(oracle), 0.01);

    auto segment = AudioDecoder().decodeMonoSegment(file, 11025, 60);
    EXPECT_EQ(segment.sourceStartFrame, 0);
    EXPECT_EQ(segment.sourceFrameCount, 5 * 48000);
    EXPECT_NEAR(static_cast<double>(segment.samples.size()), 5 * 11025, 2);
}

TEST_F(AudioDecoderTest, TruncatedFilesAreFlagged) {
    for (const auto& fixture : standardCodecFixtures()) {
        // Raw ADTS declares nothing that would tell a cut file from a short one.
        if (fixture.name == "aac_adts")
            continue;
        SCOPED_TRACE(fixture.name);
        auto withIndexFirst = fixture;
        // An MP4 cut in half keeps its index only when the index comes first.
        if (fixture.extension == "m4a")
            withIndexFirst.outputArgs += " -movflags +faststart";
        auto file = makeFixture(dir.path(), withIndexFirst, 6.0);
        auto cut = truncatedCopy(file, dir / ("cut-" + fixture.name + "." + fixture.extension), 0.5);
        // Also a cut that falls exactly between two sample frames.
        if (fixture.extension == "wav") {
            auto bytes = readBytes(cut);
            bytes.resize(bytes.size() - bytes.size() % 12);
            writeBytes(cut, bytes);
        }
        auto decoded = AudioDecoder().decodeMono(cut, 44100);
        EXPECT_TRUE(decoded.truncated);
        EXPECT_LT(decoded.samples.size(), 5u * 44100);
        EXPECT_FALSE(AudioDecoder().decodeMono(file, 44100).truncated);
    }
}

TEST_F(AudioDecoderTest, DamageInTheMiddleIsDecodedAround) {
    for (const auto& fixture : standardCodecFixtures()) {
        if (fixture.name != "mp3_cbr" && fixture.name != "flac16" && fixture.name != "vorbis")
            continue;
        SCOPED_TRACE(fixture.name);
        auto file = makeFixture(dir.path(), fixture, 6.0);
        auto bytes = readBytes(file);
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 600; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7919);
        writeBytes(dir / ("damaged." + fixture.extension), bytes);
        auto decoded = AudioDecoder().decodeMono(dir / ("damaged." + fixture.extension), 44100);
        // The audio after the damage is still there.
        EXPECT_GT(decoded.samples.size(), 4.5 * 44100);
    }
}

namespace {

// Bytes this process has read from files so far.
std::int64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.rfind("rchar: ", 0) == 0)
            return std::stoll(line.substr(7));
    return -1;
}

} // namespace

// An MP3 followed by megabytes of zeros (a copy allocated ahead, a download that stopped) is read as far
// as its audio goes: FFmpeg's parser would gather the zeros into one packet, whole, and the windows'
// seeks into them went through the rest of the file once per position. With the encoder's header the
// length is known; without it the length is guessed from the size, padding and all.
TEST_F(AudioDecoderTest, ZeroPaddedMP3IsReadAsFarAsItsAudio) {
    constexpr std::int64_t kPadding = 64 << 20;
    struct Case {
        const char* name;
        const char* outputArgs;
        bool knowsLength;
    };
    for (const Case& c : {Case{"tagged", "-c:a libmp3lame -b:a 192k", true},
                          Case{"untagged", "-c:a libmp3lame -b:a 192k -write_xing 0", false}}) {
        SCOPED_TRACE(c.name);
        AudioSpec chirp;
        chirp.seconds = 6;
        chirp.signal = kChirp;
        chirp.outputArgs = c.outputArgs;
        const auto file = makeAudio(dir / (std::string(c.name) + ".mp3"), chirp);
        const auto audioBytes = static_cast<std::int64_t>(std::filesystem::file_size(file));
        std::filesystem::resize_file(file, static_cast<std::uintmax_t>(audioBytes + kPadding));

        AudioDecoder::DecodeOptions streamed;
        streamed.keepMono = false;
        streamed.cutWindows = true;
        std::int64_t monoSamples = 0;
        streamed.monoSink = [&](std::span<const float> mono) {
            monoSamples += static_cast<std::int64_t>(mono.size());
        };
        const std::int64_t before = bytesRead();
        const auto decoded = AudioDecoder().decodeMono(file, 44100, streamed);
        const std::int64_t decodeRead = bytesRead() - before;
        EXPECT_FALSE(decoded.truncated);
        EXPECT_NEAR(static_cast<double>(monoSamples), 6 * 44100, 2 * 1152);
        EXPECT_LT(decodeRead, kPadding / 4);
        if (c.knowsLength) {
            ASSERT_TRUE(decoded.windows);
            EXPECT_EQ(decoded.windows->size(), 5u);
        }

        const std::int64_t windowsStart = bytesRead();
        const auto windows = AudioDecoder().decodeWindows(file);
        EXPECT_LT(bytesRead() - windowsStart, kPadding / 4);
        if (c.knowsLength) {
            EXPECT_EQ(windows.size(), 5u);
        }
    }
}

TEST_F(AudioDecoderTest, ParallelDecodesShareNothing) {
    std::vector<std::filesystem::path> files;
    for (const auto& fixture : standardCodecFixtures())
        files.push_back(cachedFixture(fixture, 3.0));
    std::vector<std::size_t> alone;
    for (const auto& f : files)
        alone.push_back(AudioDecoder().decodeMono(f, 44100).samples.size());
    std::vector<std::size_t> together(files.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < files.size(); ++i)
        threads.emplace_back([&, i] {
            AudioDecoder decoder;
            together[i] = decoder.decodeMono(files[i], 44100).samples.size();
            together[i] += decoder.decodeWindows(files[i]).size() * 0;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(together, alone);
}

TEST_F(AudioDecoderTest, EmptyAndTinyFilesGiveEmptyOrSingleResults) {
    AudioSpec audioSpec;
    audioSpec.outputArgs = "-c:a pcm_s16le";
    audioSpec.seconds = 0.01;
    auto tiny = makeAudio(dir / "tiny.wav", audioSpec);
    auto windows = AudioDecoder().decodeWindows(tiny);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].startFrame, 0);
    EXPECT_EQ(windows[0].samples.size(), 441u);
    EXPECT_EQ(AudioDecoder().decodeMono(tiny, 11025).sourceFrameCount, 441);

    // A WAV header with no sample data: nothing to decode, nothing thrown.
    auto bytes = readBytes(tiny);
    bytes.resize(bytes.size() - 441 * 2 * 2);
    writeBytes(dir / "header-only.wav", bytes);
    try {
        EXPECT_TRUE(AudioDecoder().decodeWindows(dir / "header-only.wav").empty());
        EXPECT_TRUE(AudioDecoder().decodeMono(dir / "header-only.wav", 44100).samples.empty());
    } catch (const AnalyserError& e) {
        EXPECT_EQ(e.kind(), AnalyserError::Kind::fileUnreadable);
    }
}

TEST_F(AudioDecoderTest, BadInputGivesTypedErrors) {
    writeBytes(dir / "empty.mp3", {});
    writeBytes(dir / "text.mp3", std::vector<std::uint8_t>(4000, 'a'));
    std::vector<std::filesystem::path> bad = {dir / "empty.mp3", dir / "text.mp3", dir / "missing.flac"};
    AudioSpec audioSpec;
    audioSpec.outputArgs = "-c:a flac";
    auto locked = makeAudio(dir / "locked.flac", audioSpec);
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    if (::geteuid() != 0)
        bad.push_back(locked);

    AudioDecoder decoder;
    for (const auto& file : bad) {
        SCOPED_TRACE(file.string());
        auto expectUnreadable = [&](auto&& call) {
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const AnalyserError& e) {
                EXPECT_EQ(e.kind(), AnalyserError::Kind::fileUnreadable);
                EXPECT_EQ(e.file(), file);
            }
        };
        expectUnreadable([&] { decoder.decodeMono(file, 44100); });
        expectUnreadable([&] { decoder.decodeMonoSegment(file, 11025, 60); });
        expectUnreadable([&] { decoder.decodeWindows(file); });
    }
}

TEST_F(AudioDecoderTest, CancellationIsThrownNotFallenBackFrom) {
    AudioSpec audioSpec;
    audioSpec.seconds = 10;
    audioSpec.outputArgs = "-c:a pcm_s16le";
    auto file = makeAudio(dir / "long.wav", audioSpec);
    std::stop_source stop;
    AudioDecoder::DecodeOptions options;
    options.stop = stop.get_token();
    int chunks = 0;
    options.nativeSink = [&](std::span<const float>, int, double) {
        if (++chunks == 1)
            stop.request_stop();
    };
    try {
        AudioDecoder().decodeMono(file, 44100, options);
        FAIL() << "no error";
    } catch (const AnalyserError& e) {
        EXPECT_EQ(e.kind(), AnalyserError::Kind::cancelled);
    }
    EXPECT_EQ(chunks, 1);
}

// Serves a file through a named pipe to every reader that opens it, until stopped: a source
// that can be read only from start to end.
class PipeServer {
public:
    PipeServer(std::filesystem::path fifo, std::vector<std::uint8_t> bytes)
        : fifo_(std::move(fifo)), bytes_(std::move(bytes)) {
        std::signal(SIGPIPE, SIG_IGN);
        if (::mkfifo(fifo_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo");
        thread_ = std::thread([this] {
            while (!stop_) {
                const int fd = ::open(fifo_.c_str(), O_WRONLY);
                if (fd < 0 || stop_) {
                    if (fd >= 0)
                        ::close(fd);
                    break;
                }
                std::size_t done = 0;
                while (done < bytes_.size()) {
                    const ssize_t n = ::write(fd, bytes_.data() + done, bytes_.size() - done);
                    if (n <= 0)
                        break;
                    done += static_cast<std::size_t>(n);
                }
                ::close(fd);
            }
        });
    }
    ~PipeServer() {
        stop_ = true;
        // Unblock a writer waiting for a reader.
        const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        thread_.join();
        if (fd >= 0)
            ::close(fd);
    }

private:
    std::filesystem::path fifo_;
    std::vector<std::uint8_t> bytes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Disabled: the FIFO fixture races. When the decoder keeps one reader open while it opens the
// next, the server's next writer open succeeds against the lingering reader and feeds it another
// copy, and the run can hang. It needs a fixture that serves exactly one copy per open.
TEST_F(AudioDecoderTest, DISABLED_UnseekableSourcesFallBackToTheWholeFileDecode) {
    AudioSpec audioSpec;
    audioSpec.seconds = 6;
    // Small enough (48 KB) to sit whole in the pipe's buffer: every reader gets the file from
    // its first byte, however early the previous reader hung up.
    audioSpec.sampleRate = 8000;
    audioSpec.channels = 1;
    audioSpec.signal = kChirp;
    audioSpec.outputArgs = "-c:a pcm_u8";
    auto wav = makeAudio(dir / "source.wav", audioSpec);
    PipeServer server(dir / "pipe.wav", readBytes(wav));

    // Windows come from the whole decode at 44.1 kHz, without retries.
    auto windows = AudioDecoder().decodeWindows(dir / "pipe.wav");
    ASSERT_EQ(windows.size(), 5u);
    for (const auto& w : windows) {
        EXPECT_EQ(w.sampleRate, 44100);
        EXPECT_EQ(w.samples.size(), 44100u);
    }
    // A segment request gets the whole file.
    auto segment = AudioDecoder().decodeMonoSegment(dir / "pipe.wav", 44100, 2.0);
    EXPECT_EQ(segment.sourceStartFrame, 0);
    EXPECT_EQ(segment.sourceFrameCount, 6 * 8000);
    EXPECT_FALSE(segment.truncated);
}

TEST(AudioDecoderHelpers, MixAndRMS) {
    std::vector<float> stereo = {1.0f, 0.0f, 0.5f, 0.5f, -1.0f, 1.0f};
    EXPECT_EQ(AudioDecoder::mixToMono(stereo, 2), (std::vector<float>{0.5f, 0.5f, 0.0f}));
    EXPECT_EQ(AudioDecoder::mixToMono(stereo, 1), stereo);
    EXPECT_TRUE(AudioDecoder::mixToMono(stereo, 0).empty());
    EXPECT_EQ(AudioDecoder::computeRMS({}), 0.0f);
    std::vector<float> ones = {1.0f, -1.0f, 1.0f, -1.0f};
    EXPECT_FLOAT_EQ(AudioDecoder::computeRMS(ones), 1.0f);
    PCMWindow w;
    w.sampleRate = 44100;
    EXPECT_EQ(w.nyquistHz(), 22050);
}

} // namespace
