// Tag codec throughput against TagLib in the same run (run by hand: build/bench/tag_codec [files]).
//
// Each format section prepares N copies of one tagged 5-minute file with a 500 KB front cover, then
// times "read" (open, parse the tag, take title and cover) and "modify one field" (read, change the
// title, write back) over all copies, ours on one set and TagLib on an identical set, and "plain
// copy" (the file copied into a new file beside it and flushed, as every write of ours does). Goals:
// read at or under TagLib's time; modify at most one plain copy plus TagLib's modify. Every phase
// runs three times; the best pass is reported, as text and as one JSON object on the last line. Add
// a format by writing one more section function (e.g. benchM4A) and calling it from main.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "DurudEzovoz/Engine/DurudEzovozEngine.h"
#include "KestruneSupport/FileOps.h"

#ifdef __has_include
#if __has_include(<taglib/mpegfile.h>)
#include <taglib/attachedpictureframe.h>
#include <taglib/taglib.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#define HAVE_TAGLIB 1
#endif
#endif

namespace fs = std::filesystem;
using namespace DurudEzovoz;

namespace {

using Clock = std::chrono::steady_clock;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        fmt::print(stderr, "command failed: {}\n", command);
        std::exit(1);
    }
}

std::vector<std::uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A real 16x16 JPEG grown to `size` bytes with comment segments.
std::vector<std::uint8_t> coverJPEG(const fs::path& dir, std::size_t size) {
    auto file = dir / "cover.jpg";
    run(fmt::format(
        "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i color=c=red:s=16x16 -frames:v 1 '{}'",
        file.string()));
    auto bytes = readAll(file);
    std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + 2);
    std::size_t missing = size > bytes.size() ? size - bytes.size() : 0;
    while (missing > 0) {
        std::size_t len = std::min<std::size_t>(missing, 65000);
        out.insert(out.end(), {0xFF, 0xFE, std::uint8_t((len + 2) >> 8), std::uint8_t(len + 2)});
        for (std::size_t i = 0; i < len; ++i)
            out.push_back(std::uint8_t(i * 7));
        missing -= len;
    }
    out.insert(out.end(), bytes.begin() + 2, bytes.end());
    return out;
}

double bestOf3(const std::function<void()>& pass) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        pass();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

// Per format and phase: milliseconds per file, ours and TagLib's (0 when not measured).
std::map<std::string, std::map<std::string, std::pair<double, double>>> results;

void report(const std::string& format, const std::string& phase, std::size_t n, double ours, double taglib) {
    results[format][phase] = {ours / double(n), taglib / double(n)};
    fmt::print("{:<4} {:<18} ours {:8.1f} ms ({:6.3f} ms/file)", format, phase, ours, ours / double(n));
    if (taglib > 0)
        fmt::print("   TagLib {:8.1f} ms ({:6.3f} ms/file)   ours/TagLib {:.2f}", taglib, taglib / double(n),
                   ours / taglib);
    fmt::print("\n");
}

// One plain copy of each file into a new file beside it, flushed to storage, then removed.
double copyPass(const std::vector<fs::path>& files) {
    return bestOf3([&] {
        std::vector<char> buf(1 << 20);
        for (const auto& f : files) {
            fs::path to = f.parent_path() / ("copy-" + f.filename().string());
            int in = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
                if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n)
                    std::exit(1);
            ::fsync(out);
            ::close(out);
            ::close(in);
            fs::remove(to);
        }
    });
}

void reportCopy(const std::string& format, const std::vector<fs::path>& files) {
    double copy = copyPass(files);
    results[format]["plain copy"] = {copy / double(files.size()), 0};
    fmt::print("{:<4} {:<18} {:8.1f} ms ({:6.3f} ms/file)\n", format, "plain copy", copy,
               copy / double(files.size()));
    const auto& r = results[format];
    if (r.count("modify one field") && r.at("modify one field").second > 0) {
        double budget = r.at("plain copy").first + r.at("modify one field").second;
        fmt::print("{:<4} modify goal: ours {:.3f} ms/file <= copy + TagLib {:.3f} ms/file: {}\n", format,
                   r.at("modify one field").first, budget,
                   r.at("modify one field").first <= budget ? "met" : "MISSED");
    }
    if (r.count("read") && r.at("read").second > 0)
        fmt::print("{:<4} read goal: ours {:.3f} ms/file <= TagLib {:.3f} ms/file: {}\n", format,
                   r.at("read").first, r.at("read").second,
                   r.at("read").first <= r.at("read").second ? "met" : "MISSED");
}

std::vector<fs::path> copies(const fs::path& templ, const fs::path& dir, std::size_t n, const char* ext) {
    fs::create_directories(dir);
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(dir / fmt::format("f{:04}.{}", i, ext));
        fs::copy_file(templ, out.back(), fs::copy_options::overwrite_existing);
    }
    return out;
}

// The application's configuration for tag writes.
DurudEzovozEngine appEngine() {
    Configuration c;
    c.id3Version = ID3Version::v2_3;
    c.validateBeforeWriting = false;
    c.preserveUnknownData = true;
    c.id3PaddingSize = 2048;
    return DurudEzovozEngine(c);
}

void benchMP3(const fs::path& work, std::size_t n, const std::vector<std::uint8_t>& cover) {
    auto templ = work / "template.mp3";
    run(fmt::format(
        "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=300 "
        "-c:a libmp3lame -b:a 192k -id3v2_version 0 '{}'",
        templ.string()));
    AudioFileInfo info;
    info.metadata = AudioMetadata("Title", "Artist", "Album", Artwork(cover, ArtworkFormat::jpeg));
    info.metadata.year = 2024;
    info.metadata.trackNumber = 1;
    info.metadata.genre = "House";
    info.metadata.comment = "Benchmark";
    appEngine().write(info, templ);

    auto ours = copies(templ, work / "ours-mp3", n, "mp3");
    auto theirs = copies(templ, work / "taglib-mp3", n, "mp3");
    const DurudEzovozEngine engine = appEngine();
    std::size_t sink = 0;

    double readOurs = bestOf3([&] {
        for (const auto& f : ours) {
            AudioFileInfo i = engine.read(f);
            sink += i.metadata.title->size() + i.metadata.artwork->data().size();
        }
    });
    double readTheirs = 0;
#ifdef HAVE_TAGLIB
    readTheirs = bestOf3([&] {
        for (const auto& f : theirs) {
            TagLib::MPEG::File file(f.c_str(), false);
            auto* tag = file.ID3v2Tag();
            sink += tag->title().size();
            for (auto* frame : tag->frameListMap()["APIC"])
                sink += static_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)->picture().size();
        }
    });
#endif
    report("MP3", "read", n, readOurs, readTheirs);

    int round = 0;
    double modifyOurs = bestOf3([&] {
        ++round;
        for (const auto& f : ours) {
            AudioFileInfo i = engine.read(f);
            i.metadata.title = fmt::format("Title {}", round);
            engine.modify(i, f);
        }
    });
    double modifyTheirs = 0;
#ifdef HAVE_TAGLIB
    round = 0;
    modifyTheirs = bestOf3([&] {
        ++round;
        for (const auto& f : theirs) {
            TagLib::MPEG::File file(f.c_str(), false);
            file.ID3v2Tag(true)->setTitle(
                TagLib::String(fmt::format("Title {}", round), TagLib::String::UTF8));
            file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3,
                      TagLib::File::DoNotDuplicate);
        }
    });
#endif
    report("MP3", "modify one field", n, modifyOurs, modifyTheirs);
#ifdef HAVE_TAGLIB
    // Our writer flushes an in-place tag to storage before it returns; TagLib leaves that to the
    // page cache. The same durability for TagLib costs one fsync per file.
    double modifyTheirsSynced = bestOf3([&] {
        ++round;
        for (const auto& f : theirs) {
            TagLib::MPEG::File file(f.c_str(), false);
            file.ID3v2Tag(true)->setTitle(
                TagLib::String(fmt::format("Title {}", round), TagLib::String::UTF8));
            file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3,
                      TagLib::File::DoNotDuplicate);
            int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::fsync(fd);
                ::close(fd);
            }
        }
    });
    report("MP3", "modify + fsync", n, modifyOurs, modifyTheirsSynced);
#endif
    reportCopy("MP3", ours);
    if (engine.read(ours.front()).metadata.title != "Title 3")
        fmt::print(stderr, "unexpected title after modify\n");
    if (sink == 42)
        fmt::print("\n");
}

} // namespace

#include "bench/TagCodecM4A.h" // M4A section (uses the helpers above)

int main(int argc, char** argv) {
    std::size_t n = argc > 1 ? std::stoul(argv[1]) : 20;
    fs::path work = KestruneSupport::privateTemporaryDirectory() / "tag_codec_bench";
    fs::remove_all(work);
    fs::create_directories(work);
    auto cover = coverJPEG(work, 500 * 1024);
    fmt::print("{} files per set, front cover {} bytes{}\n", n, cover.size(),
#ifdef HAVE_TAGLIB
               fmt::format(", TagLib {}.{}", TAGLIB_MAJOR_VERSION, TAGLIB_MINOR_VERSION)
#else
               std::string(", TagLib not available")
#endif
    );
    benchMP3(work, n, cover);
    benchM4A(work, n, cover);
    fs::remove_all(work);
    std::string json = "{";
    for (const auto& [format, phases] : results) {
        json += fmt::format("{}\"{}\": {{", json.size() > 1 ? ", " : "", format);
        bool first = true;
        for (const auto& [phase, v] : phases) {
            json += fmt::format("{}\"{}\": {{\"ours_ms_per_file\": {:.3f}, \"taglib_ms_per_file\": {:.3f}}}",
                                first ? "" : ", ", phase, v.first, v.second);
            first = false;
        }
        json += "}";
    }
    fmt::print("{}}}\n", json);
    return 0;
}
