/*
 * Turns the 128 bytes of an ID3v1 tag into AudioMetadata and maps genre codes to names.
 * ID3v1Tag::read fetches the end of a file and hands it to ID3v1Tag::parse, which checks the
 * signature and cuts the block at fixed offsets. Texts go through `field`, and the genre byte goes
 * through ID3v1Genre::name, which looks it up in the table. No state is kept between calls. A
 * missing tag, an empty text and an unknown genre code all come out as nullopt, while errors of
 * the file reader leave `read` as exceptions.
 */
#include "DurudEzovoz/ID3/ID3v1Tag.h"

#include <array>

#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/ID3/ID3TextEncoding.h"
#include "DurudEzovoz/Streaming/FileReader.h"

namespace DurudEzovoz {

namespace {

// The position of a name is its genre code, counted from 0: "Blues" is 0, "Rock" is 17 and
// "Psybient" is 191. Inserting, removing or sorting entries would therefore rename the genres of
// existing files; new names can only go at the end. The array size must grow with the list and
// match it exactly, because a size larger than the number of names compiles and leaves null
// pointers at the end, which ID3v1Genre::name would then turn into a std::string.
constexpr std::array<const char*, 192> kGenres = {"Blues",
                                                  "Classic Rock",
                                                  "Country",
                                                  "Dance",
                                                  "Disco",
                                                  "Funk",
                                                  "Grunge",
                                                  "Hip-Hop",
                                                  "Jazz",
                                                  "Metal",
                                                  "New Age",
                                                  "Oldies",
                                                  "Other",
                                                  "Pop",
                                                  "R&B",
                                                  "Rap",
                                                  "Reggae",
                                                  "Rock",
                                                  "Techno",
                                                  "Industrial",
                                                  "Alternative",
                                                  "Ska",
                                                  "Death Metal",
                                                  "Pranks",
                                                  "Soundtrack",
                                                  "Euro-Techno",
                                                  "Ambient",
                                                  "Trip-Hop",
                                                  "Vocal",
                                                  "Jazz+Funk",
                                                  "Fusion",
                                                  "Trance",
                                                  "Classical",
                                                  "Instrumental",
                                                  "Acid",
                                                  "House",
                                                  "Game",
                                                  "Sound Clip",
                                                  "Gospel",
                                                  "Noise",
                                                  "AlternRock",
                                                  "Bass",
                                                  "Soul",
                                                  "Punk",
                                                  "Space",
                                                  "Meditative",
                                                  "Instrumental Pop",
                                                  "Instrumental Rock",
                                                  "Ethnic",
                                                  "Gothic",
                                                  "Darkwave",
                                                  "Techno-Industrial",
                                                  "Electronic",
                                                  "Pop-Folk",
                                                  "Eurodance",
                                                  "Dream",
                                                  "Southern Rock",
                                                  "Comedy",
                                                  "Cult",
                                                  "Gangsta",
                                                  "Top 40",
                                                  "Christian Rap",
                                                  "Pop/Funk",
                                                  "Jungle",
                                                  "Native American",
                                                  "Cabaret",
                                                  "New Wave",
                                                  "Psychadelic",
                                                  "Rave",
                                                  "Showtunes",
                                                  "Trailer",
                                                  "Lo-Fi",
                                                  "Tribal",
                                                  "Acid Punk",
                                                  "Acid Jazz",
                                                  "Polka",
                                                  "Retro",
                                                  "Musical",
                                                  "Rock & Roll",
                                                  "Hard Rock",
                                                  "Folk",
                                                  "Folk-Rock",
                                                  "National Folk",
                                                  "Swing",
                                                  "Fast Fusion",
                                                  "Bebop",
                                                  "Latin",
                                                  "Revival",
                                                  "Celtic",
                                                  "Bluegrass",
                                                  "Avantgarde",
                                                  "Gothic Rock",
                                                  "Progressive Rock",
                                                  "Psychedelic Rock",
                                                  "Symphonic Rock",
                                                  "Slow Rock",
                                                  "Big Band",
                                                  "Chorus",
                                                  "Easy Listening",
                                                  "Acoustic",
                                                  "Humour",
                                                  "Speech",
                                                  "Chanson",
                                                  "Opera",
                                                  "Chamber Music",
                                                  "Sonata",
                                                  "Symphony",
                                                  "Booty Bass",
                                                  "Primus",
                                                  "Porn Groove",
                                                  "Satire",
                                                  "Slow Jam",
                                                  "Club",
                                                  "Tango",
                                                  "Samba",
                                                  "Folklore",
                                                  "Ballad",
                                                  "Power Ballad",
                                                  "Rhythmic Soul",
                                                  "Freestyle",
                                                  "Duet",
                                                  "Punk Rock",
                                                  "Drum Solo",
                                                  "A cappella",
                                                  "Euro-House",
                                                  "Dance Hall",
                                                  "Goa",
                                                  "Drum & Bass",
                                                  "Club-House",
                                                  "Hardcore",
                                                  "Terror",
                                                  "Indie",
                                                  "BritPop",
                                                  "Negerpunk",
                                                  "Polsk Punk",
                                                  "Beat",
                                                  "Christian Gangsta Rap",
                                                  "Heavy Metal",
                                                  "Black Metal",
                                                  "Crossover",
                                                  "Contemporary Christian",
                                                  "Christian Rock",
                                                  "Merengue",
                                                  "Salsa",
                                                  "Thrash Metal",
                                                  "Anime",
                                                  "JPop",
                                                  "Synthpop",
                                                  "Abstract",
                                                  "Art Rock",
                                                  "Baroque",
                                                  "Bhangra",
                                                  "Big Beat",
                                                  "Breakbeat",
                                                  "Chillout",
                                                  "Downtempo",
                                                  "Dub",
                                                  "EBM",
                                                  "Eclectic",
                                                  "Electro",
                                                  "Electroclash",
                                                  "Emo",
                                                  "Experimental",
                                                  "Garage",
                                                  "Global",
                                                  "IDM",
                                                  "Illbient",
                                                  "Industro-Goth",
                                                  "Jam Band",
                                                  "Krautrock",
                                                  "Leftfield",
                                                  "Lounge",
                                                  "Math Rock",
                                                  "New Romantic",
                                                  "Nu-Breakz",
                                                  "Post-Punk",
                                                  "Post-Rock",
                                                  "Psytrance",
                                                  "Shoegaze",
                                                  "Space Rock",
                                                  "Trop Rock",
                                                  "World Music",
                                                  "Neoclassical",
                                                  "Audiobook",
                                                  "Audio Theatre",
                                                  "Neue Deutsche Welle",
                                                  "Podcast",
                                                  "Indie Rock",
                                                  "G-Funk",
                                                  "Dubstep",
                                                  "Garage Rock",
                                                  "Psybient"};

// A fixed-width field: up to the first zero, without trailing blanks; absent when nothing is left.
std::optional<std::string> field(ByteView bytes, std::size_t offset, std::size_t width) {
    // Offset and width must lie inside `bytes`, as nothing is checked here; `parse` ensures it by
    // accepting blocks of exactly 128 bytes.
    ByteView f = bytes.subspan(offset, width);
    std::size_t end = 0;
    // A text that fills its field has no terminating zero, so the width ends the search as well.
    // Whatever follows the first zero is ignored, even if it is not zero.
    while (end < f.size() && f[end] != 0)
        ++end;
    // This has to come after the search for the zero, since the blanks to drop are those directly
    // before it. In a 30-byte field holding "Abba", two blanks and then zeros, `end` is first 6
    // and then 4. Blanks at the front or inside the text stay.
    while (end > 0 && f[end - 1] == ' ')
        --end;
    // Reached with 0 both for a field that starts with a zero and for one made of blanks only, so
    // the two ways of padding an unused field give the same result.
    if (end == 0)
        return std::nullopt;
    // ID3v1 has no byte that names a text encoding, so the encoding is fixed here instead of being
    // read from the tag.
    return decode(ID3TextEncoding::latin1, f.first(end));
}

} // namespace

// Takes an int and not a byte, so that a caller with a wider or computed code, such as a stored
// value less 1, can pass it unchecked; anything outside the table gives nullopt.
std::optional<std::string> ID3v1Genre::name(int index) {
    // The negative test must stay: without it, -1 would pass the signed comparison with 192 and
    // become a huge index in the cast below.
    if (index < 0 || index >= static_cast<int>(kGenres.size()))
        return std::nullopt;
    // The table entry is copied into a std::string, so the caller owns the result.
    return kGenres[static_cast<std::size_t>(index)];
}

// The offsets follow from the field widths added to the 3 bytes of the signature: title 3 to 32,
// artist 33 to 62, album 63 to 92, year 93 to 96, comment area 97 to 126, genre 127. Changing one
// width means moving every field after it.
std::optional<AudioMetadata> ID3v1Tag::parse(ByteView b) {
    // The length is tested first, so an empty or short view is turned down before a byte of it is
    // read. All fixed indexes further down, up to b[127], rely on this test.
    if (b.size() != size || !(b[0] == 'T' && b[1] == 'A' && b[2] == 'G'))
        return std::nullopt;
    AudioMetadata m;
    m.title = field(b, 3, 30);
    m.artist = field(b, 33, 30);
    m.album = field(b, 63, 30);
    // The year is stored as four characters, not as a binary number. It is converted only when
    // `field` found some text, because dereferencing an empty optional is undefined.
    if (auto year = field(b, 93, 4))
        m.year = ID3Reader::decimalInteger(*year);
    // Version 1.1 gives the comment's last two bytes to a zero and the track number.
    const bool v11 = b[125] == 0 && b[126] != 0;
    // In version 1.1 the comment covers bytes 97 to 124, otherwise 97 to 126. If bytes 125 and 126
    // are both zero, the tag counts as 1.0 and the wider field still ends at byte 125 at the
    // latest. A 1.0 comment of 29 or 30 characters has a nonzero byte 125, so its last character
    // is not taken for a track number.
    m.comment = field(b, 97, v11 ? 28 : 30);
    // The test for version 1.1 already demands a nonzero byte 126, so the track number set here is
    // between 1 and 255, and a stored 0 leaves it unset.
    if (v11)
        m.trackNumber = b[126];
    // 255 is the mark for no genre. Codes 192 to 254 pass this test but lie beyond the table, so
    // ID3v1Genre::name gives no name for them either.
    if (b[127] != 255)
        m.genre = ID3v1Genre::name(b[127]);
    // A block with a valid signature but only empty fields still returns a value. Callers can thus
    // tell a blank tag from no tag, which is nullopt.
    return m;
}

// Only the very last 128 bytes are looked at, so a tag with other data after it is not found.
std::optional<AudioMetadata> ID3v1Tag::read(const std::filesystem::path& file) {
    FileReader reader(file);
    // Closes the reader on every way out: the early return, the normal one and an exception from
    // `read` or `parse`. It holds a reference and is declared after `reader`, so it is destroyed
    // first, while the reader still exists. FileReader::close must not let an exception out here,
    // because one leaving a destructor ends the program.
    struct Closer {
        FileReader& r;
        ~Closer() { r.close(); }
    } closer{reader};
    // Protects the subtraction below, which is unsigned: for a file of 100 bytes, 100 - 128 would
    // wrap to an enormous offset. A file of exactly 128 bytes passes and is read from offset 0.
    if (reader.fileSize() < size)
        return std::nullopt;
    // For a file of 5000 bytes the block starts at 4872. The bytes that were read live until the
    // end of this statement, which is long enough because `parse` copies the texts into strings of
    // their own. The file is closed after the result has been built.
    return parse(reader.read(reader.fileSize() - size, size));
}

} // namespace DurudEzovoz
