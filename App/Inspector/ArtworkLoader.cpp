#include "App/Inspector/ArtworkLoader.h"

#include <QBuffer>
#include <QImageReader>

extern "C" {
#include <libavformat/avformat.h>
}

namespace ArtworkLoader {

std::vector<QByteArray> attachedPictures(const std::filesystem::path& file, std::size_t maxBytes) {
    std::vector<QByteArray> out;
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, file.c_str(), nullptr, nullptr) < 0)
        return out;
    // Attached pictures are read with the container's header; no packet needs reading.
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (!(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        const AVPacket& picture = stream->attached_pic;
        if (picture.data == nullptr || picture.size <= 0 || static_cast<std::size_t>(picture.size) > maxBytes)
            continue;
        out.emplace_back(reinterpret_cast<const char*>(picture.data), picture.size);
    }
    avformat_close_input(&context);
    return out;
}

std::optional<QImage> decode(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer);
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
    for (const QByteArray& bytes : attachedPictures(file))
        if (auto image = decode(bytes))
            return image;
    return std::nullopt;
}

} // namespace ArtworkLoader
