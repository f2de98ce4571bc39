#pragma once

#include <filesystem>
#include <optional>

#include <QByteArray>
#include <QImage>

// The cover picture of an audio file: the first embedded picture (the core's ArtworkExtractor, in
// the file's order) that decodes. Nothing is cached or written. Never throws: a missing,
// unreadable or damaged file, or one without a usable picture, gives nothing.
namespace ArtworkLoader {

// Pictures with a longer side are not decoded: the header says so before any pixel is read.
inline constexpr int kMaxPictureSide = 4096;

// The picture in `bytes` when its header announces at most kMaxPictureSide pixels a side and it
// decodes; nothing otherwise.
std::optional<QImage> decode(const QByteArray& bytes);
// The first decodable embedded picture. Safe to call from any thread.
std::optional<QImage> load(const std::filesystem::path& file);

} // namespace ArtworkLoader
