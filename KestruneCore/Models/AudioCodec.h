#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KestruneCore/Models/EncoderInfo.h"
#include "KestruneCore/Models/ModelCoding.h"

namespace KestruneCore {

// The audio coding of a file. `wav` stands for linear PCM in general; `unknown` means the
// file was examined and nothing known was found (an absent codec means "not examined").
enum class AudioCodec { mp3, aac, alac, flac, wav, aiff, opus, vorbis, wma, unknown };

inline constexpr std::array<AudioCodec, 10> kAllAudioCodecs = {
    AudioCodec::mp3,  AudioCodec::aac,  AudioCodec::alac,   AudioCodec::flac, AudioCodec::wav,
    AudioCodec::aiff, AudioCodec::opus, AudioCodec::vorbis, AudioCodec::wma,  AudioCodec::unknown};

std::string toString(AudioCodec c);
std::optional<AudioCodec> audioCodecFromString(std::string_view raw);
std::string displayName(AudioCodec c);
bool isLossless(AudioCodec c);

// Core Audio four-character format codes (first character in the most significant byte).
namespace AudioFormatID {
inline constexpr std::uint32_t mpegLayer3 = 0x2E6D7033;     // ".mp3"
inline constexpr std::uint32_t mpeg4AAC = 0x61616320;       // "aac "
inline constexpr std::uint32_t mpeg4AAC_HE = 0x61616368;    // "aach"
inline constexpr std::uint32_t mpeg4AAC_HE_V2 = 0x61616370; // "aacp"
inline constexpr std::uint32_t mpeg4AAC_LD = 0x6161636C;    // "aacl"
inline constexpr std::uint32_t mpeg4AAC_ELD = 0x61616365;   // "aace"
inline constexpr std::uint32_t appleLossless = 0x616C6163;  // "alac"
inline constexpr std::uint32_t flac = 0x666C6163;           // "flac"
inline constexpr std::uint32_t linearPCM = 0x6C70636D;      // "lpcm"
inline constexpr std::uint32_t opus = 0x6F707573;           // "opus"
} // namespace AudioFormatID

// Always a codec; `unknown` for a code outside the table.
AudioCodec audioCodecFromFormatID(std::uint32_t formatID);
// The profile for the five AAC codes; nullopt for every other code.
std::optional<AACProfile> aacProfileFromFormatID(std::uint32_t formatID);
// Extension without the dot, compared after lower-casing; `unknown` when not in the table.
AudioCodec audioCodecFromFileExtension(std::string_view extension);

// The container a file's first bytes reveal; also the target container of conversions.
enum class ContainerKind { mp3, mp4, wav, aiff, flac, ogg, unknown };

inline constexpr std::array<ContainerKind, 7> kAllContainerKinds = {
    ContainerKind::mp3,  ContainerKind::mp4, ContainerKind::wav,    ContainerKind::aiff,
    ContainerKind::flac, ContainerKind::ogg, ContainerKind::unknown};

std::string toString(ContainerKind k);
std::optional<ContainerKind> containerKindFromString(std::string_view raw);

template <class J> void to_json(J& j, AudioCodec c);
template <class J> void from_json(const J& j, AudioCodec& c);
template <class J> void to_json(J& j, ContainerKind k);
template <class J> void from_json(const J& j, ContainerKind& k);

} // namespace KestruneCore
