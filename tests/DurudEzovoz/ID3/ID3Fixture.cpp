/*
 * Builds one audio description with text, pictures, lyrics, links, binary data and chapters filled
 * in, for tests that need a richly populated tag.
 */
#include "ID3Fixture.h"

using namespace DurudEzovoz;

// The suffix goes into most text values and some map keys, while numbers, codes and URLs stay
// fixed. Two calls with different suffixes therefore give infos that differ in text only.
AudioFileInfo ID3Fixture::fullInfo(const std::string& s) {
    AudioFileInfo info;
    AudioMetadata& m = info.metadata;
    m.title = "Title " + s;
    m.artist = "Artist " + s;
    m.album = "Album " + s;
    m.genre = "Genre " + s;
    m.year = 2024;
    m.trackNumber = 7;
    m.discNumber = 2;
    m.composer = "Composer " + s;
    m.albumArtist = "Album Artist " + s;
    m.publisher = "Publisher " + s;
    m.copyright = "(C) " + s;
    m.encoder = "Encoder " + s;
    m.comment = "Comment " + s + "\nsecond line";
    m.bpm = 128;
    m.key = "8A";
    m.language = "eng";
    m.isrc = "USABC1234567";
    m.artwork = Artwork(jpeg_, ArtworkFormat::jpeg);
    m.unsynchronizedLyrics = "Lyrics " + s + "\nmore";
    SynchronizedLyrics lyrics{"eng", ContentType::lyrics, "desc " + s, {}};
    // Both times are whole milliseconds, 500 and 1250, so storing them in milliseconds loses
    // nothing.
    lyrics.lines.push_back(LyricLine{AudioTimestamp(0.5), "first " + s, {}, std::nullopt});
    lyrics.lines.push_back(LyricLine{AudioTimestamp(1.25), "second", {}, std::nullopt});
    m.synchronizedLyrics.push_back(lyrics);
    m.synchronizedLyrics.push_back(SynchronizedLyrics{
        "deu", ContentType::chord, "", {LyricLine{AudioTimestamp(2), "Am", {}, std::nullopt}}});
    m.artistURL = URL::parse("https://artist.example/a");
    m.audioSourceURL = URL::parse("https://source.example/");
    m.audioFileURL = URL::parse("https://file.example/f.mp3");
    m.publisherURL = URL::parse("https://publisher.example/");
    m.commercialURL = URL::parse("https://shop.example/buy?id=1");
    // The parse result is dereferenced here, so this literal must be a valid URL; the fields above
    // take the result as it is.
    m.customURLs.insert_or_assign("Link " + s, *URL::parse("https://custom.example/x"));
    m.customTextFields["Mood " + s] = "Calm " + s;
    m.customTextFields["CAMELOT"] = "8A";
    // The zero inside the data exposes code that treats the bytes as a terminated string.
    m.privateData.push_back(DurudEzovoz::PrivateData{"com.example.owner", {1, 2, 0, 3}});
    m.uniqueFileIdentifiers.push_back(UniqueFileIdentifier{"http://musicbrainz.org", {'a', 'b', 'c'}});
    m.playCount = 42;
    m.rating = 196;
    // The first chapter carries a link and a picture and the second neither, which covers both
    // shapes. The first ends at 0.4, exactly where the second starts.
    info.chapters.append(DurudEzovoz::Chapter(AudioTimestamp(0), "Intro " + s, AudioTimestamp(0.4),
                                              URL::parse("https://chapter.example/1"),
                                              Artwork(png_, ArtworkFormat::png)));
    info.chapters.append(DurudEzovoz::Chapter(AudioTimestamp(0.4), "Main " + s, AudioTimestamp(1.0)));
    return info;
}
