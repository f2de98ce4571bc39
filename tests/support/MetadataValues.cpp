/*
 * Fills AudioMetadata one field at a time with values that show which field and round they came
 * from. allMetadataFields supplies the fields to loop over; setDistinctValue derives a text, a
 * number, a URL and some bytes from field and round, then assigns whichever suits the field's
 * type.
 */
#include "tests/support/MetadataValues.h"

#include <fmt/format.h>

namespace VelmoraTest {

using namespace DurudEzovoz;

const std::vector<MetadataField>& allMetadataFields() {
    static const std::vector<MetadataField> fields = [] {
        std::vector<MetadataField> all;
        // Relies on the enumerators running without gaps from 0 to rating; one placed after rating
        // would be left out.
        for (int f = 0; f <= static_cast<int>(MetadataField::rating); ++f)
            all.push_back(static_cast<MetadataField>(f));
        return all;
    }();
    return fields;
}

void setDistinctValue(AudioMetadata& m, MetadataField field, int round) {
    using F = MetadataField;
    const int n = static_cast<int>(field);
    const std::string text = fmt::format("field {} round {}", n, round);
    // Rounds lie 100 apart, so numbers stay distinct across fields while n is below 100: n = 4 in
    // round 2 gives 205. The added 1 keeps field 0 in round 0 from yielding zero.
    const std::int64_t number = 100 * round + n + 1;
    // A lambda, so that a URL is parsed only for the fields that need one.
    const auto url = [&] {
        return *URL::parse(fmt::format("https://example.com/field{}/round{}", n, round));
    };
    // Both values are cut to one byte, so rounds 256 apart give the same bytes.
    const Bytes bytes = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(round), 0x5A};
    switch (field) {
    case F::title:
        m.title = text;
        break;
    case F::artist:
        m.artist = text;
        break;
    case F::album:
        m.album = text;
        break;
    case F::genre:
        m.genre = text;
        break;
    case F::year:
        m.year = 1900 + number;
        break;
    case F::trackNumber:
        m.trackNumber = number;
        break;
    case F::discNumber:
        m.discNumber = number;
        break;
    case F::composer:
        m.composer = text;
        break;
    case F::albumArtist:
        m.albumArtist = text;
        break;
    case F::publisher:
        m.publisher = text;
        break;
    case F::copyright:
        m.copyright = text;
        break;
    case F::encoder:
        m.encoder = text;
        break;
    case F::comment:
        m.comment = text;
        break;
    case F::bpm:
        m.bpm = number;
        break;
    case F::key:
        m.key = text;
        break;
    case F::language:
        m.language = text;
        break;
    case F::isrc:
        m.isrc = text;
        break;
    case F::artwork: {
        // Just the PNG signature followed by the distinguishing bytes, not a picture that can be
        // decoded.
        Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
        png.insert(png.end(), bytes.begin(), bytes.end());
        m.artwork = Artwork(png, ArtworkFormat::png);
        break;
    }
    case F::unsynchronizedLyrics:
        m.unsynchronizedLyrics = text;
        break;
    case F::synchronizedLyrics: {
        SynchronizedLyrics lyrics;
        lyrics.language = "und";
        // The timestamp follows the round too: round 2 puts the line at 2000 ms.
        lyrics.lines.push_back(LyricLine{AudioTimestamp::milliseconds(1000 * round), text, {}, std::nullopt});
        m.synchronizedLyrics = {lyrics};
        break;
    }
    case F::artistURL:
        m.artistURL = url();
        break;
    case F::audioSourceURL:
        m.audioSourceURL = url();
        break;
    case F::audioFileURL:
        m.audioFileURL = url();
        break;
    case F::publisherURL:
        m.publisherURL = url();
        break;
    case F::commercialURL:
        m.commercialURL = url();
        break;
    case F::privateData:
        m.privateData = {PrivateData{text, bytes}};
        break;
    case F::uniqueFileIdentifiers:
        m.uniqueFileIdentifiers = {UniqueFileIdentifier{text, bytes}};
        break;
    case F::playCount:
        m.playCount = number;
        break;
    case F::rating:
        // The rating is one byte, so the number wraps: 329 becomes 73. Rounds 64 apart repeat,
        // since 6400 is a multiple of 256.
        m.rating = static_cast<std::uint8_t>(number % 256);
        break;
    }
}

} // namespace VelmoraTest
