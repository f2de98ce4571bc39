// M4A tag codec against TagLib: read, and modify one field, of 1,000 M4A files with a 500 KB cover.
//   tag_codec_m4a [COUNT]
// The files are made once in a private temporary folder (ffmpeg for the audio, our writer for the
// cover), then copied so that each contender works on its own files.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "DurudEzovoz/MP4/MP4Reader.h"
#include "DurudEzovoz/MP4/MP4Writer.h"
#include "KestruneCore/Support/FileOps.h"

#if __has_include(<taglib/mp4file.h>)
#include <taglib/mp4file.h>
#include <taglib/tag.h>
// Set only when the TagLib headers are found. Without it both TagLib loops drop out, their times
// stay 0, and the report shows a ratio of 0.00.
#define HAVE_TAGLIB 1
#endif

namespace fs = std::filesystem;
using namespace DurudEzovoz;

namespace {

// The steady clock never runs backwards, so a system clock change during a run can't distort a
// result.
double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::vector<fs::path> copies(const fs::path& source, const fs::path& dir, int count) {
    fs::create_directories(dir);
    std::vector<fs::path> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(dir / fmt::format("{:04d}.m4a", i));
        fs::copy_file(source, out.back(), fs::copy_options::overwrite_existing);
    }
    return out;
}

// Takes totals in seconds and prints milliseconds: 0.5 s over 1,000 files becomes 500.0 ms and
// 0.500 ms/file. A ratio below 1 means ours was faster; a TagLib time of 0 gives 0.00 instead of a
// division by zero.
void report(const char* what, double ours, double taglib, int count) {
    fmt::print(
        "{:<28} ours {:8.1f} ms ({:6.3f} ms/file)   TagLib {:8.1f} ms ({:6.3f} ms/file)   ratio {:.2f}\n",
        what, ours * 1000, ours * 1000 / count, taglib * 1000, taglib * 1000 / count,
        taglib > 0 ? ours / taglib : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const fs::path dir = KestruneCore::privateTemporaryDirectory() / "tag_codec_m4a";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path source = dir / "source.m4a";
    // With faststart, ffmpeg puts the moov atom, which holds the tags, ahead of the audio data.
    std::string cmd =
        fmt::format("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                    "sine=frequency=440:duration=30 -c:a aac -b:a 128k -movflags +faststart '{}'",
                    source.string());
    if (std::system(cmd.c_str()) != 0) {
        fmt::print(stderr, "ffmpeg failed\n");
        return 1;
    }
    // A 500 KB JPEG-marked cover of random bytes: neither side decodes pictures.
    Bytes cover(500 * 1024);
    // The fixed seed gives the same cover bytes on every run.
    std::mt19937 rng(42);
    for (auto& b : cover)
        b = static_cast<std::uint8_t>(rng());
    // Must follow the random fill, which would overwrite these marker bytes.
    cover[0] = 0xFF, cover[1] = 0xD8, cover[2] = 0xFF, cover[3] = 0xE0;
    AudioFileInfo info;
    info.metadata.title = "Bench";
    info.metadata.artist = "Artist";
    info.metadata.album = "Album";
    info.metadata.trackNumber = 1;
    info.metadata.artwork = Artwork(cover, ArtworkFormat::jpeg);
    info.metadata.customTextFields["com.apple.iTunes:initialkey"] = "8A";
    // Tags the source before it is copied, so both sides start from identical files.
    MP4Writer().write(info, source);
    fmt::print("{} files of {} KB each\n", count, fs::file_size(source) / 1024);

    auto ours = copies(source, dir / "ours", count);
    auto theirs = copies(source, dir / "taglib", count);

    auto t0 = std::chrono::steady_clock::now();
    // Adds up the cover sizes from both read loops and is printed at the end, so the reads have a
    // visible result. With 1,000 files and TagLib, whole covers give 2 × 1,000 × 512,000 =
    // 1,024,000,000.
    std::size_t checksum = 0;
    for (const auto& f : ours)
        checksum += MP4Reader().read(f).metadata.artwork->data().size();
    double ourRead = seconds(t0);

    double theirRead = 0, theirModify = 0;
#ifdef HAVE_TAGLIB
    t0 = std::chrono::steady_clock::now();
    for (const auto& f : theirs) {
        // Opened anew for each file, so opening and parsing count in the time, as they do for our
        // reader.
        TagLib::MP4::File file(f.c_str());
        checksum += file.tag()->item("covr").toCoverArtList().front().data().size();
    }
    theirRead = seconds(t0);
#endif

    t0 = std::chrono::steady_clock::now();
    for (const auto& f : ours) {
        // The full read is part of the timed change: the writer gets back everything read, cover
        // included, with only the title replaced.
        AudioFileInfo current = MP4Reader().read(f);
        current.metadata.title = "Changed";
        MP4Writer().write(current, f);
    }
    double ourModify = seconds(t0);

#ifdef HAVE_TAGLIB
    t0 = std::chrono::steady_clock::now();
    for (const auto& f : theirs) {
        TagLib::MP4::File file(f.c_str());
        file.tag()->setTitle("Changed");
        // The new title reaches the disk only here, so the save belongs inside the timing.
        file.save();
    }
    theirModify = seconds(t0);
#endif

    report("read (metadata + cover)", ourRead, theirRead, count);
    report("modify one field", ourModify, theirModify, count);
    fmt::print("checksum {}\n", checksum);
    fs::remove_all(dir);
    return 0;
}
