#pragma once

#include <string>

#include "DurudEzovoz/Model/AudioMetadata.h"

namespace DurudEzovoz {

// The single-valued fields of AudioMetadata one by one, so that a tag writer can tell which parts
// of a file's tag a write changes and carry every other part over as it stands. The two maps
// (custom texts and URLs) are compared key by key instead.
enum class MetadataField {
    title,
    artist,
    album,
    genre,
    year,
    trackNumber,
    discNumber,
    composer,
    albumArtist,
    publisher,
    copyright,
    encoder,
    comment,
    bpm,
    key,
    language,
    isrc,
    artwork,
    unsynchronizedLyrics,
    synchronizedLyrics,
    artistURL,
    audioSourceURL,
    audioFileURL,
    publisherURL,
    commercialURL,
    privateData,
    uniqueFileIdentifiers,
    playCount,
    rating
};

// Whether `a` and `b` agree in one field; texts compare under canonical equivalence.
bool sameField(MetadataField field, const AudioMetadata& a, const AudioMetadata& b);
// The same for one key of the custom text or URL map (absent on both sides counts as the same).
bool sameCustomText(const std::string& key, const AudioMetadata& a, const AudioMetadata& b);
bool sameCustomURL(const std::string& key, const AudioMetadata& a, const AudioMetadata& b);

} // namespace DurudEzovoz
