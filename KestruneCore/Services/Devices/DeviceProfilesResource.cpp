// The catalogue document "DeviceProfiles.json", built into the core so that the program
// and the helper find it without an installed data folder.
#include "KestruneCore/Services/Devices/DeviceProfileCatalog.h"

namespace KestruneCore {

// The text is checked only when it is decoded: loadBundled copies it into a string and parses it
// on each call. A mistake in an edit therefore compiles and shows up at run time as a LoadError of
// kind decodingFailed.
std::string_view DeviceProfileCatalog::bundledResource() {
    // Each profile needs all six keys, an id no other entry has, and vendor and codec names that
    // vendorFromString and audioCodecFromString know. Array order becomes the order of all(). The
    // sets are matched exactly, not as upper limits: a 48000 Hz, 24-bit mp3 fails
    // "preset.legacy-cd" on both rate and depth, yet meets all three sets of
    // "preset.universal-dj".
    static constexpr std::string_view document = R"json({
  "profiles": [
    {
      "id": "preset.universal-dj",
      "displayName": "Universal (any club player)",
      "vendor": "preset",
      "sampleRates": [44100, 48000],
      "bitDepths": [16, 24],
      "codecs": ["mp3", "aac", "wav", "aiff"]
    },
    {
      "id": "preset.legacy-cd",
      "displayName": "Legacy CD-era players",
      "vendor": "preset",
      "sampleRates": [44100],
      "bitDepths": [16],
      "codecs": ["mp3", "wav", "aiff"]
    },
    {
      "id": "pioneer.cdj-3000",
      "displayName": "CDJ-3000",
      "vendor": "pioneer",
      "sampleRates": [44100, 48000, 88200, 96000],
      "bitDepths": [16, 24],
      "codecs": ["mp3", "aac", "alac", "flac", "wav", "aiff"]
    },
    {
      "id": "pioneer.cdj-2000nxs2",
      "displayName": "CDJ-2000NXS2",
      "vendor": "pioneer",
      "sampleRates": [44100, 48000, 88200, 96000],
      "bitDepths": [16, 24],
      "codecs": ["mp3", "aac", "alac", "flac", "wav", "aiff"]
    },
    {
      "id": "pioneer.cdj-900nxs",
      "displayName": "CDJ-900NXS",
      "vendor": "pioneer",
      "sampleRates": [44100, 48000],
      "bitDepths": [16, 24],
      "codecs": ["mp3", "aac", "wav", "aiff"]
    },
    {
      "id": "pioneer.xdj-rx3",
      "displayName": "XDJ-RX3",
      "vendor": "pioneer",
      "sampleRates": [44100, 48000, 88200, 96000],
      "bitDepths": [16, 24],
      "codecs": ["mp3", "aac", "alac", "flac", "wav", "aiff"]
    },
    {
      "id": "denon.sc6000",
      "displayName": "SC6000 Prime",
      "vendor": "denon",
      "sampleRates": [44100, 48000, 88200, 96000],
      "bitDepths": [16, 24],
      "codecs": ["mp3", "aac", "alac", "flac", "wav", "aiff", "vorbis"]
    },
    {
      "id": "numark.mixstream-pro",
      "displayName": "Mixstream Pro",
      "vendor": "numark",
      "sampleRates": [44100, 48000],
      "bitDepths": [16, 24],
      "codecs": ["mp3", "aac", "alac", "flac", "wav", "aiff"]
    },
    {
      "id": "reloop.mixtour-pro",
      "displayName": "Mixtour Pro",
      "vendor": "reloop",
      "sampleRates": [44100, 48000],
      "bitDepths": [16, 24],
      "codecs": ["mp3", "aac", "wav", "aiff"]
    }
  ]
})json";
    // The view points at a string literal, which lasts as long as the program, so callers may keep
    // it without copying.
    return document;
}

} // namespace KestruneCore
