/*
 * Makes audio files for tests with the ffmpeg command line and reads them back as samples,
 * properties or raw bytes. A codec recipe goes from makeFixture through makeAudio to runFFmpeg,
 * and cachedFixture keeps the result so that the same recipe and length are encoded once per
 * process. Paths and signals are quoted for the shell, but option strings go in as written and
 * must already be valid shell words. A failed ffmpeg run or an unreadable file ends in
 * std::runtime_error.
 */
#include "tests/support/AudioFixtures.h"

#include "tests/support/TempDir.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace VelmoraTest {

namespace {

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    // The search goes on behind the inserted text, so a replacement that contains `what` is not
    // replaced again. `what` must not be empty, as it would match forever.
    for (std::size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
    return text;
}

} // namespace

// Error output is merged into the captured text so that the exception can carry ffmpeg's own
// message. An existing output file is overwritten.
void runFFmpeg(const std::string& args) {
    int status = 0;
    std::string out =
        captureCommand("ffmpeg -hide_banner -nostdin -loglevel error -y " + args + " 2>&1", &status);
    if (status != 0)
        throw std::runtime_error("ffmpeg " + args + " failed: " + out);
}

bool ffmpegHasEncoder(const std::string& encoder) {
    // Asked once per process, on the first call, and kept for all later ones.
    static const std::string list = captureCommand("ffmpeg -hide_banner -encoders 2>/dev/null");
    // The spaces on both sides demand a whole word: "aac" is not found inside a longer name such
    // as "libfdk_aac".
    return list.find(" " + encoder + " ") != std::string::npos;
}

std::filesystem::path makeAudio(const std::filesystem::path& out, const AudioSpec& audioSpec) {
    std::string signal = replaceAll(audioSpec.signal, "{rate}", std::to_string(audioSpec.sampleRate));
    // outputArgs comes after -ar and -ac, and ffmpeg takes the last value of a repeated option.
    // The opus recipe's own -ar 48000 therefore wins over sampleRate.
    std::string args = "-f lavfi -i " + shellQuote(signal) + " -t " + std::to_string(audioSpec.seconds) +
                       " -ar " + std::to_string(audioSpec.sampleRate) + " -ac " +
                       std::to_string(audioSpec.channels) + " " + audioSpec.outputArgs + " " +
                       shellQuote(out.string());
    runFFmpeg(args);
    return out;
}

std::vector<CodecFixture> standardCodecFixtures() {
    std::vector<CodecFixture> all = {
        {"mp3_cbr", "mp3", "-c:a libmp3lame -b:a 128k", "mp3", "mp3", false, 0, 128},
        {"mp3_vbr", "mp3", "-c:a libmp3lame -q:a 2", "mp3", "mp3", false, 0, 0},
        {"aac_m4a", "m4a", "-c:a aac -b:a 128k", "aac", "mp4", false, 0, 128},
        {"aac_adts", "aac", "-c:a aac -b:a 128k -f adts", "aac", "unknown", false, 0, 128},
        {"alac_m4a", "m4a", "-c:a alac -sample_fmt s16p", "alac", "mp4", true, 16, 0},
        {"flac16", "flac", "-c:a flac -sample_fmt s16", "flac", "flac", true, 16, 0},
        {"flac24", "flac", "-c:a flac -sample_fmt s32 -bits_per_raw_sample 24", "flac", "flac", true, 24, 0},
        {"wav16", "wav", "-c:a pcm_s16le", "wav", "wav", true, 16, 0},
        {"wav24", "wav", "-c:a pcm_s24le", "wav", "wav", true, 24, 0},
        {"aiff16", "aiff", "-c:a pcm_s16be", "aiff", "aiff", true, 16, 0},
        {"vorbis", "ogg", "-c:a libvorbis -q:a 4", "vorbis", "ogg", false, 0, 0},
        {"opus", "opus", "-c:a libopus -b:a 96k -ar 48000", "opus", "ogg", false, 0, 0}, // VBR
    };
    std::vector<CodecFixture> available;
    for (auto& f : all) {
        auto pos = f.outputArgs.find("-c:a ");
        // Takes the word after "-c:a ". In "-c:a flac -sample_fmt s16" it starts at 5 and the next
        // space is at 9, so the length is 9 - 0 - 5 = 4. In "-c:a pcm_s16le" no space follows, and
        // substr clips the huge length to the end of the text.
        std::string encoder = f.outputArgs.substr(pos + 5, f.outputArgs.find(' ', pos + 5) - pos - 5);
        if (ffmpegHasEncoder(encoder))
            available.push_back(f);
    }
    return available;
}

std::filesystem::path makeFixture(const std::filesystem::path& dir, const CodecFixture& fixture,
                                  double seconds) {
    AudioSpec audioSpec;
    audioSpec.seconds = seconds;
    // Different tones per channel so that a decoder mixing channels wrongly shows it.
    audioSpec.signal = "aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s={rate}";
    audioSpec.outputArgs = fixture.outputArgs;
    return makeAudio(dir / (fixture.name + "." + fixture.extension), audioSpec);
}

// Callers share the returned file and must not change it; truncatedCopy makes a damaged version
// elsewhere. The lock is held during encoding, so two threads never make the same fixture twice.
std::filesystem::path cachedFixture(const CodecFixture& fixture, double seconds) {
    static std::mutex mutex;
    static std::unique_ptr<TempDir> dir;
    static std::map<std::string, std::filesystem::path> made;
    std::lock_guard lock(mutex);
    if (!dir)
        dir = std::make_unique<TempDir>();
    // The length enters with six decimals, so 1.5 becomes "1.500000".
    const std::string key = fixture.name + "|" + fixture.outputArgs + "|" + std::to_string(seconds);
    if (auto it = made.find(key); it != made.end())
        return it->second;
    // A numbered folder per entry is needed because the file name does not hold the length: one
    // fixture in two lengths would otherwise overwrite itself.
    auto sub = dir->path() / std::to_string(made.size());
    std::filesystem::create_directories(sub);
    // The right side runs first, so if encoding throws, no entry is stored and a later call tries
    // again.
    return made[key] = makeFixture(sub, fixture, seconds);
}

// Returns interleaved samples; a rate or channel count of 0 keeps the file's own. One second of
// stereo at 44100 Hz gives 88200 floats.
std::vector<float> decodeWithFFmpeg(const std::filesystem::path& file, int sampleRate, int channels) {
    TempDir tmp;
    auto raw = tmp / "decoded.f32";
    std::string args = "-i " + shellQuote(file.string()) + " -f f32le -c:a pcm_f32le";
    if (sampleRate > 0)
        args += " -ar " + std::to_string(sampleRate);
    if (channels > 0)
        args += " -ac " + std::to_string(channels);
    runFFmpeg(args + " " + shellQuote(raw.string()));
    auto bytes = readBytes(raw);
    // The division drops an incomplete sample at the end. The raw data has no header and is
    // little-endian, so the plain copy below suits a little-endian host.
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

std::string ffprobeValue(const std::filesystem::path& file, const std::string& section,
                         const std::string& entry) {
    // Limits stream queries to the first audio stream, so a cover picture stored as a video stream
    // adds no second value.
    std::string select = section == "stream" ? " -select_streams a:0" : "";
    std::string out = captureCommand("ffprobe -v error" + select + " -show_entries " + section + "=" + entry +
                                     " -of default=noprint_wrappers=1:nokey=1 " + shellQuote(file.string()));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

void writeBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& file) {
    std::ifstream f(file, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + file.string());
    // Stream buffer iterators take each byte as it is, whereas istream_iterator would skip
    // whitespace. An empty file gives an empty vector.
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::filesystem::path truncatedCopy(const std::filesystem::path& file, const std::filesystem::path& out,
                                    double fraction) {
    auto bytes = readBytes(file);
    // Rounds down: half of 1001 bytes is 500. The fraction should lie between 0 and 1, since a
    // larger one would append zero bytes.
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
    writeBytes(out, bytes);
    return out;
}

} // namespace VelmoraTest
