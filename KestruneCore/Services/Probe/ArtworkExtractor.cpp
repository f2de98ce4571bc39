#include "KestruneCore/Services/Probe/ArtworkExtractor.h"

#include "KestruneCore/Models/AnalyserError.h"
#include "KestruneSupport/ReadOnlyFile.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace KestruneCore::ArtworkExtractor {

std::vector<std::string> attachedPictures(const std::filesystem::path& file, std::size_t maxBytes) {
    // FFmpeg's own open would wait for ever on a FIFO: it gets only what opens as a regular file.
    if (auto reason = KestruneSupport::unreadableFileReason(file))
        throw AnalyserError::fileUnreadable(file, *reason);
    std::vector<std::string> out;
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
        out.emplace_back(reinterpret_cast<const char*>(picture.data), static_cast<std::size_t>(picture.size));
    }
    avformat_close_input(&context);
    return out;
}

} // namespace KestruneCore::ArtworkExtractor
