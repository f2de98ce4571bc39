#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace MP4Test {

using Bytes = std::vector<std::uint8_t>;

// Box assembly for hand-made files.
Bytes box(const std::string& type, const Bytes& payload);
Bytes concat(std::initializer_list<Bytes> parts);
Bytes u32(std::uint32_t v);
Bytes u64(std::uint64_t v);
Bytes text(const std::string& s);

// Where each sample of each track lies (stsc, stsz and stco/co64 walked by an independent reader).
struct SampleLocation {
    std::uint64_t offset;
    std::uint32_t size;
};
std::vector<std::vector<SampleLocation>> sampleLocations(const std::filesystem::path& file);
// SHA-256 of every sample of every sound track, in order.
std::vector<std::string> soundSampleHashes(const std::filesystem::path& file);

// ffmpeg -f md5 of the decoded first audio stream.
std::string decodedAudioMD5(const std::filesystem::path& file);

// Runs mutagen on the file and returns its JSON dump (items, covers as SHA-256, chapters).
std::string mutagenDump(const std::filesystem::path& file);

// A small JPEG or PNG made by ffmpeg.
Bytes makeImage(const std::filesystem::path& dir, const std::string& name, const std::string& color,
                int width, int height);

} // namespace MP4Test
