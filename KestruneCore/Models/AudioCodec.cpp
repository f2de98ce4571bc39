/*
 * Translates codecs and containers between enum values, stored names, display names and JSON, and
 * derives a codec from a Core Audio format code or a file extension. Names go through one table
 * per enum, used in both directions, while extensions have a table of their own that is only
 * searched from text to codec. The two derivations answer `unknown` when nothing matches, whereas
 * parsing a stored name reports failure as an empty optional.
 */
#include "KestruneCore/Models/AudioCodec.h"

#include <algorithm>

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

namespace {
// The array size is part of the type, so a new codec needs a row here and a larger count, as well
// as an entry in kAllAudioCodecs.
constexpr coding::EnumTable<AudioCodec, 10> kCodecNames = {{
    {AudioCodec::mp3, "mp3"},
    {AudioCodec::aac, "aac"},
    {AudioCodec::alac, "alac"},
    {AudioCodec::flac, "flac"},
    {AudioCodec::wav, "wav"},
    {AudioCodec::aiff, "aiff"},
    {AudioCodec::opus, "opus"},
    {AudioCodec::vorbis, "vorbis"},
    {AudioCodec::wma, "wma"},
    {AudioCodec::unknown, "unknown"},
}};

constexpr coding::EnumTable<ContainerKind, 7> kContainerNames = {{
    {ContainerKind::mp3, "mp3"},
    {ContainerKind::mp4, "mp4"},
    {ContainerKind::wav, "wav"},
    {ContainerKind::aiff, "aiff"},
    {ContainerKind::flac, "flac"},
    {ContainerKind::ogg, "ogg"},
    {ContainerKind::unknown, "unknown"},
}};

// Several extensions share a codec, so this table cannot turn a codec back into one extension. The
// result is a guess from the name: "m4a" gives aac although such a file can also hold ALAC, and
// "ogg" gives vorbis although it can hold Opus.
constexpr coding::EnumTable<AudioCodec, 12> kExtensions = {{
    {AudioCodec::mp3, "mp3"},
    {AudioCodec::aac, "m4a"},
    {AudioCodec::aac, "aac"},
    {AudioCodec::flac, "flac"},
    {AudioCodec::wav, "wav"},
    {AudioCodec::wav, "wave"},
    {AudioCodec::aiff, "aif"},
    {AudioCodec::aiff, "aiff"},
    {AudioCodec::vorbis, "ogg"},
    {AudioCodec::vorbis, "oga"},
    {AudioCodec::opus, "opus"},
    {AudioCodec::wma, "wma"},
}};
} // namespace

std::string toString(AudioCodec c) {
    return coding::enumToString(kCodecNames, c);
}

std::optional<AudioCodec> audioCodecFromString(std::string_view raw) {
    return coding::enumFromString(kCodecNames, raw);
}

std::string displayName(AudioCodec c) {
    switch (c) {
    case AudioCodec::mp3:
        return "MP3";
    case AudioCodec::aac:
        return "AAC";
    case AudioCodec::alac:
        return "ALAC";
    case AudioCodec::flac:
        return "FLAC";
    case AudioCodec::wav:
        return "WAV";
    case AudioCodec::aiff:
        return "AIFF";
    case AudioCodec::opus:
        return "Opus";
    case AudioCodec::vorbis:
        return "Vorbis";
    case AudioCodec::wma:
        return "WMA";
    case AudioCodec::unknown:
        return "Unknown";
    }
    return "Unknown";
}

// The codecs not listed, `unknown` among them, count as not lossless, so an unidentified file is
// never taken for a lossless one.
bool isLossless(AudioCodec c) {
    return c == AudioCodec::alac || c == AudioCodec::flac || c == AudioCodec::wav || c == AudioCodec::aiff;
}

// The code describes the sample coding and not the container, so aiff, vorbis and wma never come
// from here.
AudioCodec audioCodecFromFormatID(std::uint32_t formatID) {
    switch (formatID) {
    case AudioFormatID::mpegLayer3:
        return AudioCodec::mp3;
    case AudioFormatID::mpeg4AAC:
    // The AAC variants collapse into one codec here; aacProfileFromFormatID keeps them apart for
    // the same five codes, so a new AAC code belongs in both switches.
    case AudioFormatID::mpeg4AAC_HE:
    case AudioFormatID::mpeg4AAC_HE_V2:
    case AudioFormatID::mpeg4AAC_LD:
    case AudioFormatID::mpeg4AAC_ELD:
        return AudioCodec::aac;
    case AudioFormatID::appleLossless:
        return AudioCodec::alac;
    case AudioFormatID::flac:
        return AudioCodec::flac;
    case AudioFormatID::linearPCM:
        // PCM inside an AIFF file also carries this code and so gives wav; telling the two apart
        // takes the container.
        return AudioCodec::wav;
    case AudioFormatID::opus:
        return AudioCodec::opus;
    default:
        return AudioCodec::unknown;
    }
}

std::optional<AACProfile> aacProfileFromFormatID(std::uint32_t formatID) {
    switch (formatID) {
    case AudioFormatID::mpeg4AAC:
        return AACProfile::lc;
    case AudioFormatID::mpeg4AAC_HE:
        return AACProfile::he;
    case AudioFormatID::mpeg4AAC_HE_V2:
        return AACProfile::heV2;
    case AudioFormatID::mpeg4AAC_LD:
        return AACProfile::ld;
    case AudioFormatID::mpeg4AAC_ELD:
        return AACProfile::eld;
    default:
        return std::nullopt;
    }
}

AudioCodec audioCodecFromFileExtension(std::string_view extension) {
    // ASCII lower-casing matches exactly what full Unicode lower-casing would: no other
    // character lower-cases into a text of the table.
    std::string lower(extension);
    // Taking the byte as unsigned char keeps bytes above 127 from turning negative, and the
    // explicit range makes the result independent of the locale. 'M' (77) becomes 'm' (109), so
    // "M4A" is looked up as "m4a"; other bytes pass unchanged.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
    });
    // An extension with its dot, such as ".mp3", matches no row and gives `unknown`, as does an
    // empty one.
    return coding::enumFromString(kExtensions, lower).value_or(AudioCodec::unknown);
}

std::string toString(ContainerKind k) {
    return coding::enumToString(kContainerNames, k);
}

std::optional<ContainerKind> containerKindFromString(std::string_view raw) {
    return coding::enumFromString(kContainerNames, raw);
}

template <class J> void to_json(J& j, AudioCodec c) {
    j = toString(c);
}
template <class J> void from_json(const J& j, AudioCodec& c) {
    coding::enumFromJSON(j, c, kCodecNames, "AudioCodec");
}
template <class J> void to_json(J& j, ContainerKind k) {
    j = toString(k);
}
template <class J> void from_json(const J& j, ContainerKind& k) {
    coding::enumFromJSON(j, k, kContainerNames, "ContainerKind");
}

// Both enums need their line here, because the template bodies above are not visible to other
// source files.
KESTRUNE_INSTANTIATE_JSON(AudioCodec)
KESTRUNE_INSTANTIATE_JSON(ContainerKind)

} // namespace KestruneCore
