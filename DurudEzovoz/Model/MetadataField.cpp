/*
 * Answers, for one field or one custom key at a time, whether two metadata values agree. Single
 * fields go through a switch that picks the comparison suited to the field: canonical text
 * equality for texts, plain == for the rest. Custom entries are first looked up in both maps as
 * optionals, so a missing entry takes part in the comparison like a value. Nothing here modifies
 * its arguments or keeps state.
 */
#include "DurudEzovoz/Model/MetadataField.h"

#include "DurudEzovoz/Model/Text.h"

namespace DurudEzovoz {

namespace {

// Gives a copy of the value, or nullopt for a missing key, which keeps "absent" distinct from
// "present but empty". Using find instead of operator[] works on a const map and adds no entry.
template <typename T> std::optional<T> lookup(const std::map<std::string, T>& m, const std::string& k) {
    auto it = m.find(k);
    if (it == m.end())
        return std::nullopt;
    return it->second;
}

} // namespace

bool sameField(MetadataField field, const AudioMetadata& a, const AudioMetadata& b) {
    using F = MetadataField;
    // There is no default label, so compilers that check enum switches can point out an enumerator
    // added without a case here.
    switch (field) {
    case F::title:
        // Through textEqual, an é stored as one scalar and an é stored as e plus a combining
        // accent count as the same title, so a mere difference in normalisation is not seen as a
        // change.
        return textEqual(a.title, b.title);
    case F::artist:
        return textEqual(a.artist, b.artist);
    case F::album:
        return textEqual(a.album, b.album);
    case F::genre:
        return textEqual(a.genre, b.genre);
    case F::year:
        return a.year == b.year;
    case F::trackNumber:
        return a.trackNumber == b.trackNumber;
    case F::discNumber:
        return a.discNumber == b.discNumber;
    case F::composer:
        return textEqual(a.composer, b.composer);
    case F::albumArtist:
        return textEqual(a.albumArtist, b.albumArtist);
    case F::publisher:
        return textEqual(a.publisher, b.publisher);
    case F::copyright:
        return textEqual(a.copyright, b.copyright);
    case F::encoder:
        return textEqual(a.encoder, b.encoder);
    case F::comment:
        return textEqual(a.comment, b.comment);
    case F::bpm:
        return a.bpm == b.bpm;
    case F::key:
        return textEqual(a.key, b.key);
    case F::language:
        return textEqual(a.language, b.language);
    case F::isrc:
        return textEqual(a.isrc, b.isrc);
    case F::artwork:
        return a.artwork == b.artwork;
    case F::unsynchronizedLyrics:
        return textEqual(a.unsynchronizedLyrics, b.unsynchronizedLyrics);
    case F::synchronizedLyrics:
        return a.synchronizedLyrics == b.synchronizedLyrics;
    case F::artistURL:
        return a.artistURL == b.artistURL;
    case F::audioSourceURL:
        return a.audioSourceURL == b.audioSourceURL;
    case F::audioFileURL:
        return a.audioFileURL == b.audioFileURL;
    case F::publisherURL:
        return a.publisherURL == b.publisherURL;
    case F::commercialURL:
        return a.commercialURL == b.commercialURL;
    case F::privateData:
        return a.privateData == b.privateData;
    case F::uniqueFileIdentifiers:
        return a.uniqueFileIdentifiers == b.uniqueFileIdentifiers;
    case F::playCount:
        return a.playCount == b.playCount;
    case F::rating:
        return a.rating == b.rating;
    }
    // Each case returns, so this is reached only by a value outside the enumerators, which is
    // reported as differing.
    return false;
}

bool sameCustomText(const std::string& key, const AudioMetadata& a, const AudioMetadata& b) {
    // Two missing entries are equal, while a missing entry and an empty text differ. The key
    // itself is matched byte for byte; canonical equivalence applies to the values only.
    return textEqual(lookup(a.customTextFields, key), lookup(b.customTextFields, key));
}

bool sameCustomURL(const std::string& key, const AudioMetadata& a, const AudioMetadata& b) {
    // Same treatment of missing entries, but the values compare with their own == and no text
    // normalisation.
    return lookup(a.customURLs, key) == lookup(b.customURLs, key);
}

} // namespace DurudEzovoz
