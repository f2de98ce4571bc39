/*
 * Supplies the comparisons, the time ordering and the content-type conversion for synchronised
 * lyrics. Equality runs from the lyrics through lines down to segments, with texts compared
 * canonically at each level.
 */
#include "DurudEzovoz/Model/SynchronizedLyrics.h"

#include <algorithm>

#include "DurudEzovoz/Model/Text.h"

namespace DurudEzovoz {

std::optional<ContentType> contentTypeFromRawValue(std::uint8_t raw) {
    // 8 is the last enumerator, so 8 gives imageURLs and 9 gives nullopt. A new enumerator needs
    // this bound and the list below extended together.
    if (raw > 8)
        return std::nullopt;
    return static_cast<ContentType>(raw);
}

const std::vector<ContentType>& allContentTypes() {
    // Built once on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<ContentType> all{ContentType::other,
                                              ContentType::lyrics,
                                              ContentType::textTranscription,
                                              ContentType::movementOrPartName,
                                              ContentType::events,
                                              ContentType::chord,
                                              ContentType::trivia,
                                              ContentType::webpageURLs,
                                              ContentType::imageURLs};
    return all;
}

bool LyricSegment::operator==(const LyricSegment& o) const {
    return startTime == o.startTime && endTime == o.endTime && textEqual(text, o.text) &&
           textEqual(styleID, o.styleID);
}

bool LyricLine::operator==(const LyricLine& o) const {
    // Segments compare pairwise in stored order; the same segments in another order make the lines
    // unequal.
    return time == o.time && textEqual(text, o.text) && segments == o.segments &&
           textEqual(speaker, o.speaker);
}

SynchronizedLyrics SynchronizedLyrics::sorted() const {
    SynchronizedLyrics copy = *this;
    // Stability keeps lines that share a time in their given order. Segments inside a line are not
    // reordered.
    std::stable_sort(copy.lines.begin(), copy.lines.end(),
                     [](const LyricLine& a, const LyricLine& b) { return a.time < b.time; });
    return copy;
}

bool SynchronizedLyrics::operator==(const SynchronizedLyrics& o) const {
    return textEqual(language, o.language) && contentType == o.contentType &&
           textEqual(descriptor, o.descriptor) && lines == o.lines;
}

} // namespace DurudEzovoz
