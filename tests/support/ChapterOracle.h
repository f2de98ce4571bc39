#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Independent readers for chapter tests: ffprobe's chapters and the hash of the audio packets.
namespace VelmoraTest {

struct ProbedChapter {
    std::int64_t startMs = 0; // rounded from ffprobe's exact start in its time base
    std::int64_t endMs = 0;
    std::string title; // the "title" tag, empty when there is none
};

// `ffprobe -show_chapters` of a file, in file order. Throws std::runtime_error when ffprobe fails.
std::vector<ProbedChapter> ffprobeChapters(const std::filesystem::path& file);

// MD5 of the first audio stream's packets as ffmpeg copies them out: equal before and after a tag
// write when not one byte of audio changed.
std::string audioPacketsMD5(const std::filesystem::path& file);

} // namespace VelmoraTest
