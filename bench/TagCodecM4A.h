// The M4A section of the tag codec benchmark; included by tag_codec.cpp after its helpers
// (run, copies, bestOf3, report), so it uses them as they stand there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "DurudEzovoz/MP4/MP4Reader.h"
#include "DurudEzovoz/MP4/MP4Writer.h"

#if __has_include(<taglib/mp4file.h>) && defined(HAVE_TAGLIB)
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#define HAVE_TAGLIB_MP4 1
#endif

// Our modify writes a movie box that fits its room in place through the write journal (the first
// write of the template leaves that room) and flushes it to storage; TagLib saves in place and
// leaves the data to the page cache, so "modify + fsync" is the like-for-like row.
inline void benchM4A(const std::filesystem::path& work, std::size_t n,
                     const std::vector<std::uint8_t>& cover) {
    using namespace DurudEzovoz;
    auto templ = work / "template.m4a";
    run(fmt::format(
        "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=300 "
        "-c:a aac -b:a 192k -movflags +faststart '{}'",
        templ.string()));
    AudioFileInfo info;
    info.metadata = AudioMetadata("Title", "Artist", "Album", Artwork(cover, ArtworkFormat::jpeg));
    info.metadata.year = 2024;
    info.metadata.trackNumber = 1;
    info.metadata.genre = "House";
    info.metadata.comment = "Benchmark";
    MP4Writer().write(info, templ);

    auto ours = copies(templ, work / "ours-m4a", n, "m4a");
    auto theirs = copies(templ, work / "taglib-m4a", n, "m4a");
    std::size_t sink = 0;

    double readOurs = bestOf3([&] {
        for (const auto& f : ours) {
            AudioFileInfo i = MP4Reader().read(f);
            sink += i.metadata.title->size() + i.metadata.artwork->data().size();
        }
    });
    double readTheirs = 0;
#ifdef HAVE_TAGLIB_MP4
    readTheirs = bestOf3([&] {
        for (const auto& f : theirs) {
            TagLib::MP4::File file(f.c_str(), false);
            sink += file.tag()->title().size();
            for (const auto& art : file.tag()->item("covr").toCoverArtList())
                sink += art.data().size();
        }
    });
#endif
    report("M4A", "read", n, readOurs, readTheirs);

    int round = 0;
    const DurudEzovozEngine engine = appEngine();
    double modifyOurs = bestOf3([&] {
        ++round;
        for (const auto& f : ours) {
            AudioFileInfo i = engine.read(f);
            i.metadata.title = fmt::format("Title {}", round);
            engine.modify(i, f);
        }
    });
    double modifyTheirs = 0;
#ifdef HAVE_TAGLIB_MP4
    auto taglibModify = [&](bool sync) {
        ++round;
        for (const auto& f : theirs) {
            TagLib::MP4::File file(f.c_str(), false);
            file.tag()->setTitle(TagLib::String(fmt::format("Title {}", round), TagLib::String::UTF8));
            file.save();
            if (sync) {
                int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0) {
                    ::fsync(fd);
                    ::close(fd);
                }
            }
        }
    };
    round = 0;
    modifyTheirs = bestOf3([&] { taglibModify(false); });
#endif
    report("M4A", "modify one field", n, modifyOurs, modifyTheirs);
#ifdef HAVE_TAGLIB_MP4
    report("M4A", "modify + fsync", n, modifyOurs, bestOf3([&] { taglibModify(true); }));
#endif
    reportCopy("M4A", ours);
    if (MP4Reader().read(ours.front()).metadata.title != "Title 3")
        fmt::print(stderr, "unexpected M4A title after modify\n");
    if (sink == 42)
        fmt::print("\n");
}
