#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Generated audio for tests: every file is rendered by ffmpeg into a folder the test owns
// (use VelmoraTest::TempDir), never a fixed name in the shared /tmp.
namespace VelmoraTest {

// Runs `ffmpeg -hide_banner -nostdin -loglevel error -y <args>`; throws std::runtime_error
// carrying ffmpeg's messages when it fails. Quote paths with shellQuote().
void runFFmpeg(const std::string& args);

// True when this ffmpeg build has the named encoder (e.g. "libmp3lame", "libopus").
bool ffmpegHasEncoder(const std::string& encoder);

// What to render. The signal is an ffmpeg lavfi source expression for ONE channel, which is
// copied to every channel unless `signal` already yields several (e.g. aevalsrc with "|").
struct AudioSpec {
    double seconds = 3.0;
    int sampleRate = 44100;
    int channels = 2;
    std::string signal = "sine=frequency=440:sample_rate={rate}"; // {rate} is replaced
    // Output options: codec, bit rate, sample format, container ("-c:a flac", "-f adts" ...).
    std::string outputArgs;
};

// Renders the described audio to `out` and returns `out`. Throws std::runtime_error on failure.
std::filesystem::path makeAudio(const std::filesystem::path& out, const AudioSpec& audioSpec);

// One codec/container combination that ffmpeg here can write, for table-driven tests.
struct CodecFixture {
    std::string name;       // short label for test output, e.g. "mp3_cbr"
    std::string extension;  // without the dot
    std::string outputArgs; // ffmpeg output options
    std::string codec;      // expected AudioCodec raw value ("mp3", "aac", ...)
    std::string container;  // expected ContainerKind raw value ("mp3", "mp4", ...)
    bool lossless = false;
    int bitDepth = 0;    // expected bit depth for lossless fixtures, else 0
    int bitrateKbps = 0; // nominal bit rate for lossy CBR fixtures, else 0
};

// MP3 CBR 128k and VBR V2 (both with LAME headers), AAC in M4A, raw ADTS AAC, ALAC, FLAC 16
// and 24 bit, WAV 16 and 24 bit, AIFF, Ogg Vorbis, Opus (Ogg). Only encoders present here.
std::vector<CodecFixture> standardCodecFixtures();

// Renders a fixture with a two-channel tone (seconds at 44.1 kHz; Opus resamples to 48 kHz).
std::filesystem::path makeFixture(const std::filesystem::path& dir, const CodecFixture& fixture,
                                  double seconds = 3.0);

// The same, rendered once per test program and shared by every test that asks for it (a
// process-lifetime folder, removed at exit). Treat the file as read-only.
std::filesystem::path cachedFixture(const CodecFixture& fixture, double seconds = 3.0);

// Decodes any file with ffmpeg to interleaved float at its own rate and channel count (or at
// the given rate/channels when non-zero): an independent oracle for decoders.
std::vector<float> decodeWithFFmpeg(const std::filesystem::path& file, int sampleRate = 0, int channels = 0);

// ffprobe's value of one entry, e.g. ("stream", "sample_rate") or ("format", "duration").
std::string ffprobeValue(const std::filesystem::path& file, const std::string& section,
                         const std::string& entry);

// Raw bytes helpers for hand-made or damaged files.
void writeBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> readBytes(const std::filesystem::path& file);
// Keeps the first `fraction` of the file (0..1) in a copy at `out`.
std::filesystem::path truncatedCopy(const std::filesystem::path& file, const std::filesystem::path& out,
                                    double fraction);

} // namespace VelmoraTest
