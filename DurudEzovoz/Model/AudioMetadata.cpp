/*
 * Builds and compares tag records. Text fields are compared through textEqual and textMapEqual,
 * while numbers, artwork, lyrics, single URLs and binary entries use their own equality.
 */
#include "DurudEzovoz/Model/AudioMetadata.h"

#include "DurudEzovoz/Model/Text.h"

namespace DurudEzovoz {

AudioMetadata::AudioMetadata(std::optional<std::string> title_, std::optional<std::string> artist_,
                             std::optional<std::string> album_, std::optional<Artwork> artwork_)
    : title(std::move(title_)), artist(std::move(artist_)), album(std::move(album_)),
      artwork(std::move(artwork_)) {}

bool AudioMetadata::operator==(const AudioMetadata& o) const {
    // Identical maps are accepted at once. Otherwise each URL is replaced by its absolute string,
    // so that textMapEqual decides on keys and URLs alike.
    auto urlMapEqual = [](const std::map<std::string, URL>& a, const std::map<std::string, URL>& b) {
        if (a == b)
            return true;
        std::map<std::string, std::string> sa, sb;
        for (const auto& [k, v] : a)
            sa[k] = v.absoluteString();
        for (const auto& [k, v] : b)
            sb[k] = v.absoluteString();
        return textMapEqual(sa, sb);
    };
    // This list is kept by hand: a field added to the struct but not here would let records that
    // differ only in it compare equal. Lists are compared in order, so the same private data
    // entries in another order make two records unequal, and an unset year differs from year 0.
    return textEqual(title, o.title) && textEqual(artist, o.artist) && textEqual(album, o.album) &&
           textEqual(genre, o.genre) && year == o.year && trackNumber == o.trackNumber &&
           discNumber == o.discNumber && textEqual(composer, o.composer) &&
           textEqual(albumArtist, o.albumArtist) && textEqual(publisher, o.publisher) &&
           textEqual(copyright, o.copyright) && textEqual(encoder, o.encoder) &&
           textEqual(comment, o.comment) && bpm == o.bpm && textEqual(key, o.key) &&
           textEqual(language, o.language) && textEqual(isrc, o.isrc) && artwork == o.artwork &&
           textEqual(unsynchronizedLyrics, o.unsynchronizedLyrics) &&
           synchronizedLyrics == o.synchronizedLyrics && artistURL == o.artistURL &&
           audioSourceURL == o.audioSourceURL && audioFileURL == o.audioFileURL &&
           publisherURL == o.publisherURL && commercialURL == o.commercialURL &&
           urlMapEqual(customURLs, o.customURLs) && textMapEqual(customTextFields, o.customTextFields) &&
           privateData == o.privateData && uniqueFileIdentifiers == o.uniqueFileIdentifiers &&
           playCount == o.playCount && rating == o.rating;
}

} // namespace DurudEzovoz
