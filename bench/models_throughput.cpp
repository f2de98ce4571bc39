// Throughput of the per-track model work the library store repeats for every saved track:
// name keys, run-length hash storage and the debug log's synced lines.
//   models_throughput [COUNT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "KestruneSupport/DebugLog.h"
#include "KestruneCore/Database/HashRLE.h"
#include "KestruneCore/Services/Library/NameKeyNormalizer.h"
#include "KestruneSupport/FileOps.h"

using namespace KestruneCore;
using Clock = std::chrono::steady_clock;

namespace {
// Times three separate jobs one after another in main: building name keys, encoding and decoding
// one hash list, and writing log lines. Each job restarts the same clock variable and prints its
// total and its cost per item. The first two add up result sizes, which are printed so that the
// work has a visible use.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}
} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    // The fixed seed gives the same hashes on every run, so encoded sizes can be compared between
    // runs.
    std::mt19937 rng(7);

    const std::vector<std::pair<std::string, std::string>> names = {
        {"Beyonc\u00e9 feat. Jay-Z", "Crazy In Love (Remastered)"},
        {"Sigur R\u00f3s", "Hopp\u00edpolla [Live at Ke\u0301xp]"},
        {"Daft Punk ft Pharrell", "Get Lucky (Radio Edit) [feat. Nile Rodgers]"},
        {"AC/DC", "Highway to Hell"},
    };
    auto start = Clock::now();
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        const auto& [artist, title] = names[static_cast<std::size_t>(i) % names.size()];
        // Appending i makes each artist differ although only four pairs are used: i = 5 takes the
        // second pair with "5" after the artist. Building that string is part of the measured
        // time.
        total += NameKeyNormalizer::key(artist + std::to_string(i), title)->size();
    }
    const double keySeconds = secondsSince(start);
    fmt::print("name keys: {} in {:.3f} s, {:.1f} us each ({} bytes)\n", count, keySeconds,
               keySeconds / count * 1e6, total);

    // A four-minute track gives about 2400 hashes at Chromaprint's default rate.
    std::vector<std::uint32_t> hashes(2400);
    // Random 32-bit values hardly ever repeat next to each other, so this input offers almost no
    // runs to shorten.
    for (auto& h : hashes)
        h = rng();
    start = Clock::now();
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        const auto encoded = HashRLE::encode(hashes);
        bytes += encoded.size();
        // Only the length of the round trip is compared; a mismatch ends the program with status 1
        // before the log part runs.
        if (HashRLE::decode(encoded).size() != hashes.size())
            return 1;
    }
    const double rleSeconds = secondsSince(start);
    fmt::print("hash RLE: {} encode+decode of 2400 hashes in {:.3f} s, {:.1f} us each ({} bytes each)\n",
               count, rleSeconds, rleSeconds / count * 1e6, bytes / static_cast<std::size_t>(count));

    const auto dir = KestruneSupport::privateTemporaryDirectory() / "models-bench-log";
    KestruneSupport::DebugLog log(KestruneSupport::DebugLog::Options{dir, {}, false});
    // Synced lines are slow, so at most 2000 are written: a count of 500 gives 500 lines, 20000
    // gives 2000.
    const int lines = std::min(count, 2000);
    start = Clock::now();
    for (int i = 0; i < lines; ++i)
        log.log("bench", "line", {{"i", std::to_string(i)}, {"path", "/Music/Artist/Album/01 Track.flac"}});
    const double logSeconds = secondsSince(start);
    fmt::print("debug log: {} synced lines in {:.3f} s, {:.1f} us each\n", lines, logSeconds,
               logSeconds / lines * 1e6);
    // The log object still exists here. The error_code overload reports a failed removal without
    // throwing, so cleaning up cannot change the exit status.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
