#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Helpers for the tag codec tests: MP3 files rendered by ffmpeg, peer readers (mutagen through
// the system Python, ffprobe) and the hash of the audio after the tag.
namespace VelmoraTest {

// A short MP3 (libmp3lame) without any ID3 tag.
std::filesystem::path makeUntaggedMP3(const std::filesystem::path& out, double seconds = 1.0);
// A small real JPEG (16x16) rendered by ffmpeg, grown to about `minimumSize` bytes with a
// trailing comment segment so that picture sizes are realistic.
std::vector<std::uint8_t> makeJPEG(const std::filesystem::path& dir, std::size_t minimumSize = 0);
std::vector<std::uint8_t> makePNG(const std::filesystem::path& dir);

// Runs Python 3 with mutagen on `script` (the file path is available as the variable `path`);
// returns standard output. Throws std::runtime_error when the script fails.
std::string runMutagen(const std::filesystem::path& file, const std::string& script);
bool mutagenAvailable();

// The byte length of the ID3v2 tag at the start of a file (header, body and a 2.4 footer), 0 when
// there is none; computed independently of the codec.
std::uint64_t id3TagExtent(const std::filesystem::path& file);
// SHA-256 of everything after the tag.
std::string audioPayloadHash(const std::filesystem::path& file);

} // namespace VelmoraTest
