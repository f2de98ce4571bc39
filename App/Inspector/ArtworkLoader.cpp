/*
 * Finds a file's cover by trying its embedded pictures in order and returning the first that
 * decodes. Each candidate has its size checked before decoding, so an oversized or damaged picture
 * is skipped and the next one gets its turn.
 */
#include "App/Inspector/ArtworkLoader.h"

#include <QBuffer>
#include <QImageReader>

#include "KestruneCore/Services/Probe/ArtworkExtractor.h"

namespace ArtworkLoader {

std::optional<QImage> decode(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer);
    // The format is detected from the bytes themselves.
    reader.setDecideFormatFromContent(true);
    // The header's size, read before any pixel is decoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxPictureSide || size.height() > kMaxPictureSide)
        return std::nullopt;
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return std::nullopt;
    return image;
}

std::optional<QImage> load(const std::filesystem::path& file) {
    std::vector<std::string> pictures;
    try {
        pictures = KestruneCore::ArtworkExtractor::attachedPictures(file);
    } catch (const std::exception&) {
        // Not a regular file: the tag panel beside the picture says why.
        return std::nullopt;
    }
    // fromRawData wraps the bytes without copying them, which works because `pictures` outlives
    // each decode call.
    for (const std::string& bytes : pictures)
        if (auto image = decode(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))))
            return image;
    return std::nullopt;
}

} // namespace ArtworkLoader
