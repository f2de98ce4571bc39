#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// The cover pictures embedded in an audio file, as FFmpeg exposes them (ID3 APIC, MP4 covr, FLAC
// PICTURE blocks, Ogg METADATA_BLOCK_PICTURE comments). Decoding them is the window's business.
namespace KestruneCore::ArtworkExtractor {

// Bigger pictures are left out: no cover needs more, and a damaged length or a hostile file must
// not make the reader allocate without bound.
inline constexpr std::size_t kMaxPictureBytes = 16 * 1024 * 1024;

// The embedded pictures' bytes in the file's order, each at most `maxBytes` long. Empty for a file
// without a picture or one FFmpeg cannot open. Throws AnalyserError (fileUnreadable, with its
// reason) for anything but a regular file, before a byte is read: a FIFO never makes it wait.
std::vector<std::string> attachedPictures(const std::filesystem::path& file,
                                          std::size_t maxBytes = kMaxPictureBytes);

} // namespace KestruneCore::ArtworkExtractor
