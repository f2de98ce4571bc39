// Feeds arbitrary bytes to the MP4 reader, and rewrites whatever it accepts.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "DurudEzovoz/MP4/MP4Reader.h"
#include "DurudEzovoz/MP4/MP4Writer.h"

namespace {

// The directory is made once per process, on the first call, and reused by later inputs. mkdtemp
// gives it a unique name, so parallel fuzzing processes do not overwrite each other's file.
std::filesystem::path workFile() {
    static const std::filesystem::path path = [] {
        char pattern[] = "/tmp/fuzz-mp4-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir)
            std::abort();
        return std::filesystem::path(dir) / "input.m4a";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = workFile();
    {
        // The enclosing scope closes the stream, so the bytes are flushed before the reader opens
        // the path.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        auto info = DurudEzovoz::MP4Reader().read(path);
        info.metadata.title = "fuzz";
        info.chapters.append(DurudEzovoz::Chapter(DurudEzovoz::AudioTimestamp(0.5), "c"));
        // The rewrite goes over the input file itself, and the next read takes the result.
        DurudEzovoz::MP4Writer().write(info, path);
        DurudEzovoz::MP4Reader().read(path);
    } catch (const std::exception&) {
    }
    return 0;
}
