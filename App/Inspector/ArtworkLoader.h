#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QImage>

// Reads the cover picture embedded in an audio file: the pictures FFmpeg exposes as attached
// pictures (ID3 APIC, MP4 covr, FLAC PICTURE blocks, Ogg METADATA_BLOCK_PICTURE comments), in the
// file's order; the first one that decodes wins. Nothing is cached or written. Never throws: a
// missing, unreadable or damaged file, or one without a usable picture, gives nothing.
namespace ArtworkLoader {

// Bigger pictures are skipped before any decoding: no cover needs more, and a damaged length or
// a hostile file must not make the inspector allocate without bound.
inline constexpr std::size_t kMaxPictureBytes = 16 * 1024 * 1024;
inline constexpr int kMaxPictureSide = 4096;

// The embedded pictures' bytes in the file's order, each at most `maxBytes` long (longer ones are
// left out). Empty when the file cannot be opened.
std::vector<QByteArray> attachedPictures(const std::filesystem::path& file,
                                         std::size_t maxBytes = kMaxPictureBytes);
// The picture in `bytes` when its header announces at most kMaxPictureSide pixels a side and it
// decodes; nothing otherwise.
std::optional<QImage> decode(const QByteArray& bytes);
// The first decodable embedded picture. Safe to call from any thread.
std::optional<QImage> load(const std::filesystem::path& file);

} // namespace ArtworkLoader
