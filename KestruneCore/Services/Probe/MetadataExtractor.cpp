#include "KestruneCore/Services/Probe/MetadataExtractor.h"

#include "KestruneCore/Models/AnalyserError.h"
#include "KestruneCore/Services/Probe/ID3Helpers.h"
#include "KestruneSupport/ReadOnlyFile.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace KestruneCore {

namespace {

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// The four-character format code the rest of the library keys codecs on.
std::optional<std::uint32_t> formatID(const AVCodecParameters* par) {
    switch (par->codec_id) {
    case AV_CODEC_ID_MP3:
        return AudioFormatID::mpegLayer3;
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM:
        switch (par->profile) {
        case FF_PROFILE_AAC_HE:
            return AudioFormatID::mpeg4AAC_HE;
        case FF_PROFILE_AAC_HE_V2:
            return AudioFormatID::mpeg4AAC_HE_V2;
        case FF_PROFILE_AAC_LD:
            return AudioFormatID::mpeg4AAC_LD;
        case FF_PROFILE_AAC_ELD:
            return AudioFormatID::mpeg4AAC_ELD;
        default:
            return AudioFormatID::mpeg4AAC;
        }
    case AV_CODEC_ID_ALAC:
        return AudioFormatID::appleLossless;
    case AV_CODEC_ID_FLAC:
        return AudioFormatID::flac;
    case AV_CODEC_ID_OPUS:
        return AudioFormatID::opus;
    default:
        break;
    }
    const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
    if (d && std::strncmp(d->name, "pcm_", 4) == 0)
        return AudioFormatID::linearPCM;
    return std::nullopt;
}

// Codecs the library knows only by their file's extension. A stream of any other codec under an
// extension that names a codec family is a different kind of file wearing an audio name (FFmpeg
// happily probes text as AMR speech), not a track of that family.
bool extensionFitsUnmappedCodec(AudioCodec byExtension, AVCodecID codec) {
    switch (byExtension) {
    case AudioCodec::vorbis:
        return codec == AV_CODEC_ID_VORBIS;
    case AudioCodec::wma:
        return codec == AV_CODEC_ID_WMAV1 || codec == AV_CODEC_ID_WMAV2 || codec == AV_CODEC_ID_WMAPRO ||
               codec == AV_CODEC_ID_WMALOSSLESS || codec == AV_CODEC_ID_WMAVOICE;
    case AudioCodec::wav:
    case AudioCodec::aiff: {
        // Compressed WAV and AIFF-C (ADPCM, A-law, μ-law) are real files of their family.
        const AVCodecDescriptor* d = avcodec_descriptor_get(codec);
        return d && (std::strncmp(d->name, "adpcm_", 6) == 0 || std::strncmp(d->name, "pcm_", 4) == 0);
    }
    case AudioCodec::unknown:
        return true;
    default:
        return false;
    }
}

std::int64_t roundHalfAway(double v) {
    return static_cast<std::int64_t>(std::round(v));
}

std::optional<std::string> tagValue(const AVFormatContext* fmt, const AVStream* st, const char* key) {
    for (AVDictionary* dict : {fmt->metadata, st->metadata}) {
        if (const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0)) {
            if (e->value && *e->value)
                return std::string(e->value);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> bitDepthFromDecoder(const AVCodecParameters* par) {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
        return std::nullopt;
    std::unique_ptr<AVCodecContext, CodecCloser> ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), par) < 0 ||
        avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return std::nullopt;
    if (ctx->bits_per_raw_sample > 0)
        return ctx->bits_per_raw_sample;
    const int bytes = av_get_bytes_per_sample(ctx->sample_fmt);
    return bytes > 0 ? std::optional<std::int64_t>(bytes * 8) : std::nullopt;
}

} // namespace

std::optional<std::int64_t> MetadataExtractor::parseYear(std::string_view text) {
    if (text.size() < 4)
        return std::nullopt;
    const std::string_view prefix = text.substr(0, 4);
    std::int64_t year = 0;
    auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), year);
    if (ec != std::errc() || end != prefix.data() + prefix.size())
        return std::nullopt;
    if (year < 1901 || year > 2099)
        return std::nullopt;
    return year;
}

ExtractedMetadata MetadataExtractor::extract(const std::filesystem::path& url) const {
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });

    // FFmpeg's own open would wait for ever on a FIFO: it gets only what opens as a regular file.
    if (auto reason = KestruneSupport::unreadableFileReason(url))
        throw AnalyserError::fileUnreadable(url, *reason);
    // The file opened as a regular file above, so a failure from here on lies in its contents (see
    // below for what a format guessed from the name alone means).
    AVFormatContext* raw = nullptr;
    if (const int rc = avformat_open_input(&raw, url.c_str(), nullptr, nullptr); rc < 0)
        throw rc == AVERROR_INVALIDDATA || rc == AVERROR_EOF || rc == AVERROR(EINVAL)
            ? AnalyserError::notAudio()
            : AnalyserError::fileUnreadable(url);
    std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0)
        throw fmt->probe_score <= AVPROBE_SCORE_EXTENSION ? AnalyserError::notAudio()
                                                          : AnalyserError::fileUnreadable(url);
    return extract(url, *fmt);
}

ExtractedMetadata MetadataExtractor::extract(const std::filesystem::path& url,
                                             AVFormatContext& opened) const {
    AVFormatContext* fmt = &opened;
    // When FFmpeg found no format in the contents, or guessed one from the name alone, they are not
    // audio (text, a web page, noise), which the user must not mistake for a missing or locked file.
    const bool guessedFromName = fmt->probe_score <= AVPROBE_SCORE_EXTENSION;
    auto contentsFailed = [&](AnalyserError otherwise) {
        return guessedFromName ? AnalyserError::notAudio() : std::move(otherwise);
    };
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        throw contentsFailed(AnalyserError::noAudioTrack());
    const AVStream* st = fmt->streams[index];
    const AVCodecParameters* par = st->codecpar;
    if (par == nullptr)
        throw AnalyserError::noFormatDescription();
    // A stream FFmpeg could not identify has no usable description.
    const bool described = par->codec_id != AV_CODEC_ID_NONE;

    ExtractedMetadata out;
    const auto id = described ? formatID(par) : std::nullopt;
    std::string extension = url.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    if (id && *id != AudioFormatID::linearPCM && audioCodecFromFormatID(*id) != AudioCodec::unknown) {
        out.codec = audioCodecFromFormatID(*id);
    } else {
        out.codec = audioCodecFromFileExtension(extension);
        if (described && !id && !extensionFitsUnmappedCodec(out.codec, par->codec_id))
            throw contentsFailed(AnalyserError::fileUnreadable(url));
    }
    if (described && out.codec == AudioCodec::aac && id)
        out.aacProfile = aacProfileFromFormatID(*id);
    if (described) {
        out.sampleRate = par->sample_rate;
        out.channels = par->ch_layout.nb_channels;
    }

    double duration = 0;
    if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
        duration = static_cast<double>(fmt->duration) / AV_TIME_BASE;
    else if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        duration = static_cast<double>(st->duration) * av_q2d(st->time_base);
    if (!(duration > 0) || !std::isfinite(duration))
        throw AnalyserError::zeroDuration();
    out.duration = duration;

    if (isLossless(out.codec)) {
        if (described && par->bits_per_raw_sample > 0)
            out.bitDepth = par->bits_per_raw_sample;
        else if (described && par->bits_per_coded_sample > 0)
            out.bitDepth = par->bits_per_coded_sample;
        else
            out.bitDepth = bitDepthFromDecoder(par);
    } else {
        // Only MP3 and raw ADTS carry nothing but audio and tags, so only there does the file
        // size tell the bit rate; other containers hold indexes and pictures of their own.
        const bool rawStream =
            out.codec == AudioCodec::mp3 || (fmt->iformat && std::strcmp(fmt->iformat->name, "aac") == 0);
        if (rawStream) {
            if (auto size = ID3Helpers::audioDataSize(url); size && *size >= 1) {
                const auto kbps = roundHalfAway(static_cast<double>(*size) * 8.0 / duration / 1000.0);
                if (kbps >= 1)
                    out.declaredBitrateKbps = kbps;
            }
        }
        if (!out.declaredBitrateKbps) {
            const std::int64_t rate = par->bit_rate > 0 ? par->bit_rate : fmt->bit_rate;
            if (rate > 0) {
                const auto kbps = roundHalfAway(static_cast<double>(rate) / 1000.0);
                if (kbps >= 1)
                    out.declaredBitrateKbps = kbps;
            }
        }
    }

    out.tags.title = tagValue(fmt, st, "title");
    out.tags.artist = tagValue(fmt, st, "artist");
    out.tags.album = tagValue(fmt, st, "album");
    out.tags.genre = tagValue(fmt, st, "genre");
    auto date = tagValue(fmt, st, "date");
    if (!date)
        date = tagValue(fmt, st, "year");
    if (date)
        out.tags.year = parseYear(*date);
    return out;
}

} // namespace KestruneCore
