// Conversion cost against FFmpeg's own command-line tool, run by hand:
//   build/bench/convert_files [--players ID,...] [--out DIR] FILE...
// Reads each file's metadata, plans against the player profiles (default "preset.universal-dj"),
// converts or re-wraps with the safe converter, then runs the same job with the ffmpeg tool.
// Prints one JSON line per file (file, kind, output, cpu_ms, ffmpeg_cpu_ms, error) and a summary
// (cpu_s, ffmpeg_cpu_s, peak_rss_mb). Goals: CPU at most 1.1x the tool's; under 100 MB of
// memory for a 60-minute file.
#include "bench/BenchSupport.h"
#include "KestruneCore/Services/Conversion/ConversionPlanner.h"
#include "KestruneCore/Services/Conversion/SafeConverter.h"
#include "KestruneCore/Services/Devices/DeviceProfileCatalog.h"
#include "KestruneCore/Services/Probe/MetadataExtractor.h"
#include "KestruneSupport/FileOps.h"

#include <ctime>
#include <fmt/format.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace KestruneCore;
namespace fs = std::filesystem;

using VelmoraBench::cpuSeconds;
using VelmoraBench::jsonString;
using VelmoraBench::peakRSSMegabytes;

namespace {

// An empty piece is dropped, because a piece is kept only when its comma lies past its start:
// "a,,b," gives "a" and "b", and an empty text gives an empty list.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes size() so that the last piece also ends the loop: with no comma left, the
    // end is taken as size() and start becomes size() + 1.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        if (comma > start)
            out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// Names both outputs of a job. The tool's run does not depend on it, since cliArguments always
// passes the muxer with -f.
std::string extensionFor(ContainerKind c) {
    switch (c) {
    case ContainerKind::mp4:
        return "m4a";
    case ContainerKind::aiff:
        return "aiff";
    default:
        return toString(c);
    }
}

// The same job in the ffmpeg tool's words.
std::vector<std::string> cliArguments(const ConversionKind& kind, const ExtractedMetadata& m) {
    // A re-wrap copies the first audio stream without encoding. MP4 needs the muxer name "ipod",
    // FFmpeg's M4A flavour; for other containers the container's own name serves as the muxer
    // name.
    if (auto container = kind.remuxContainer()) {
        const char* muxer = *container == ContainerKind::mp4 ? "ipod" : nullptr;
        return {"-map", "0:a:0", "-c", "copy", "-f", muxer ? muxer : toString(*container)};
    }
    // Reached only when there is no remux container, so the kind must hold a plan here.
    const ConversionPlan& p = *kind.plan();
    // A plan without a bit depth is treated as 16-bit in the choices below.
    const auto depth = p.targetBitDepth.value_or(16);
    std::vector<std::string> a = {"-map", "0:a:0",
                                  "-ar",  std::to_string(p.targetSampleRate.value_or(*m.sampleRate)),
                                  "-ac",  std::to_string(p.targetChannelCount.value_or(*m.channels))};
    auto add = [&](std::initializer_list<std::string> more) { a.insert(a.end(), more); };
    switch (p.targetContainer) {
    case ContainerKind::mp4:
        // Any codec other than AAC in MP4 is encoded as ALAC, whose encoder takes planar samples:
        // a depth of 24 selects s32p. AAC without a planned bitrate gets 320000 bits per second.
        if (p.targetCodec == AudioCodec::aac)
            add({"-c:a", "aac", "-b:a", std::to_string(p.targetBitrate.value_or(320000)), "-f", "ipod"});
        else
            add({"-c:a", "alac", "-sample_fmt", depth <= 16 ? "s16p" : "s32p", "-f", "ipod"});
        break;
    case ContainerKind::flac:
        add({"-c:a", "flac", "-sample_fmt", depth <= 16 ? "s16" : "s32", "-f", "flac"});
        // FLAC input above 16 bits travels in 32-bit samples, so the encoder is told that 24 of
        // those bits count.
        if (depth > 16)
            add({"-bits_per_raw_sample", "24"});
        break;
    case ContainerKind::wav:
        // The depth is rounded up to the next PCM width, so 20 becomes pcm_s24le. WAV stores 8-bit
        // samples unsigned and wider ones little-endian.
        add({"-c:a",
             depth <= 8    ? "pcm_u8"
             : depth <= 16 ? "pcm_s16le"
             : depth <= 24 ? "pcm_s24le"
                           : "pcm_s32le",
             "-f", "wav"});
        break;
    default:
        // AIFF differs from WAV in signed 8-bit samples and big-endian order. Any container
        // without a case of its own also lands here and is written as AIFF.
        add({"-c:a",
             depth <= 8    ? "pcm_s8"
             : depth <= 16 ? "pcm_s16be"
             : depth <= 24 ? "pcm_s24be"
                           : "pcm_s32be",
             "-f", "aiff"});
        break;
    }
    return a;
}

// CPU seconds of one ffmpeg run (user + system of the child); negative when it failed.
double runFFmpeg(const fs::path& source, std::vector<std::string> args, const fs::path& output) {
    std::vector<std::string> all = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
                                    "-y",     "-threads",     "1",        "-i",        source.string()};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(output.string());
    // These pointers refer to the strings in `all`, which must stay unchanged until execvp; the
    // closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& s : all)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp("ffmpeg", argv.data());
        // Reached only if ffmpeg could not be started. _exit skips the parent's exit handlers and
        // buffered output, which the child would otherwise run or print a second time.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, so earlier ffmpeg runs do not add to the figure.
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    // User and system time are added: 1.25 s and 0.5 s give 1.75.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> players = {"preset.universal-dj"};
    fs::path outDir;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--players" && i + 1 < argc)
            players = split(argv[++i]);
        else if (arg == "--out" && i + 1 < argc)
            outDir = argv[++i];
        else
            files.emplace_back(arg);
    }
    if (files.empty()) {
        fmt::print(stderr, "usage: convert_files [--players ID,...] [--out DIR] FILE...\n");
        return 2;
    }
    if (outDir.empty())
        outDir = KestruneSupport::privateTemporaryDirectory() / "convert_files";
    fs::create_directories(outDir);
    const auto profiles = DeviceProfileCatalog::loadBundled().profiles(players);

    double ours = 0, theirs = 0;
    // Counts planned jobs, and prefixes output names so that a/song.flac and b/song.flac become
    // 0-song and 1-song instead of overwriting each other.
    int index = 0;
    for (const fs::path& file : files) {
        std::string kind = "none", output, error;
        double cpu = 0, cliCpu = 0;
        // An exception is recorded as this file's error and the loop goes on. If the converter
        // throws, both CPU figures stay 0 and the tool is not run.
        try {
            const ExtractedMetadata m = MetadataExtractor().extract(file);
            Track track;
            track.fingerprint.absolutePath = fs::absolute(file).string();
            track.codec = m.codec;
            track.sampleRate = m.sampleRate;
            track.channels = m.channels;
            track.bitDepth = m.bitDepth;
            const auto probed = ContainerProber::probe(file);
            const auto planned = ConversionPlanner::plan(track, probed, profiles);
            // With no plan nothing is written: the file is still reported, with kind "none", an
            // empty output and zero times.
            if (planned) {
                const ContainerKind container =
                    planned->remuxContainer() ? *planned->remuxContainer() : planned->plan()->targetContainer;
                kind = planned->isRemux() ? "remux" : "convert";
                const std::string stem = fmt::format("{}-{}", index++, file.stem().string());
                const fs::path out = outDir / (stem + "." + extensionFor(container));
                const fs::path cliOut = outDir / (stem + ".ffmpeg." + extensionFor(container));
                output = out.string();
                fs::remove(out);
                fs::remove(cliOut);
                // The clock starts after metadata reading, probing and planning, so only the
                // conversion itself is measured.
                const double start = cpuSeconds();
                if (planned->isRemux())
                    SafeConverter::remux(file, out, container);
                else
                    SafeConverter::convert(file, out, *planned->plan());
                cpu = cpuSeconds() - start;
                cliCpu = runFFmpeg(file, cliArguments(*planned, m), cliOut);
                if (cliCpu < 0)
                    error = "the ffmpeg tool failed on the same job";
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        ours += cpu;
        // A failed tool run returns -1, which would lower the total; it is clamped to 0 here,
        // while the file's own line shows -1000.0 ms.
        theirs += std::max(cliCpu, 0.0);
        fmt::print(
            "{{\"file\": {}, \"kind\": {}, \"output\": {}, \"cpu_ms\": {:.1f}, \"ffmpeg_cpu_ms\": {:.1f}, "
            "\"error\": {}}}\n",
            jsonString(file.string()), jsonString(kind), jsonString(output), cpu * 1000, cliCpu * 1000,
            error.empty() ? "null" : jsonString(error));
    }
    fmt::print("{{\"cpu_s\": {:.3f}, \"ffmpeg_cpu_s\": {:.3f}, \"peak_rss_mb\": {:.1f}}}\n", ours, theirs,
               peakRSSMegabytes());
    // Failed files appear only in their error fields; the exit status stays 0.
    return 0;
}
