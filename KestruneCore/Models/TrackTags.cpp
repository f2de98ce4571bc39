/*
 * Holds the equality rules and the JSON form of a file's descriptive tags. The optional-text
 * comparison also serves Track, for its failure reason. Writing drops absent tags and reading
 * accepts their absence, so an empty object is a valid record.
 */
#include "KestruneCore/Models/TrackTags.h"

#include "KestruneCore/Models/ModelCodingImpl.h"
#include "KestruneSupport/Unicode.h"

namespace KestruneCore {

bool canonicallyEqualOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value())
        return false;
    // Past the presence test both texts are set or both are absent, so checking one is enough
    // before dereferencing either.
    if (!a)
        return true;
    // Byte equality is the common case and avoids normalising every compared text.
    return *a == *b || KestruneSupport::canonicallyEqual(*a, *b);
}

// The instance is built on the first call and lives until the program ends, so callers may keep
// the reference.
const TrackTags& TrackTags::empty() {
    static const TrackTags instance{};
    return instance;
}

bool TrackTags::isEmpty() const {
    return !title && !artist && !album && !year && !genre && !taggedBPM && !taggedKey;
}

// An "é" stored as one code point equals an "e" followed by a combining acute accent, though their
// bytes differ.
bool TrackTags::operator==(const TrackTags& other) const {
    return canonicallyEqualOptional(title, other.title) && canonicallyEqualOptional(artist, other.artist) &&
           canonicallyEqualOptional(album, other.album) && year == other.year &&
           canonicallyEqualOptional(genre, other.genre) && taggedBPM == other.taggedBPM &&
           canonicallyEqualOptional(taggedKey, other.taggedKey);
}

template <class J> void to_json(J& j, const TrackTags& t) {
    j = J::object();
    coding::putOptional(j, "title", t.title);
    coding::putOptional(j, "artist", t.artist);
    coding::putOptional(j, "album", t.album);
    coding::putOptional(j, "year", t.year);
    coding::putOptional(j, "genre", t.genre);
    coding::putOptional(j, "taggedBPM", t.taggedBPM);
    coding::putOptional(j, "taggedKey", t.taggedKey);
}

template <class J> void from_json(const J& j, TrackTags& t) {
    coding::requireObject(j, "TrackTags");
    t.title = coding::optional<std::string>(j, "title");
    t.artist = coding::optional<std::string>(j, "artist");
    t.album = coding::optional<std::string>(j, "album");
    t.year = coding::optional<std::int64_t>(j, "year");
    t.genre = coding::optional<std::string>(j, "genre");
    t.taggedBPM = coding::optional<double>(j, "taggedBPM");
    t.taggedKey = coding::optional<std::string>(j, "taggedKey");
}

KESTRUNE_INSTANTIATE_JSON(const TrackTags&)

} // namespace KestruneCore
