/*
 * Compares TTML documents and converts them to and from synchronized lyrics. Going in, sets become
 * divisions, lines become paragraphs, segments become spans, and speakers become agents that
 * paragraphs refer to by a slug of the name. Coming back, the agent ids are resolved to names
 * again, and missing languages and end times are filled from the enclosing element. The
 * comparisons send text through the shared text-equality helpers and nest from the document down
 * to its spans.
 */
#include "DurudEzovoz/Lyrics/TTMLDocument.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "DurudEzovoz/Model/Text.h"
#include "KestruneSupport/Unicode.h"

namespace DurudEzovoz {

namespace {

bool optTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return textEqual(a, b);
}
bool sameText(std::string_view a, std::string_view b) {
    return textEqual(a, b);
}

} // namespace

// An absent end equals only another absent end; it isn't treated as equal to the begin time.
bool TTMLSpan::operator==(const TTMLSpan& o) const {
    return begin == o.begin && end == o.end && sameText(text, o.text) && optTextEqual(styleID, o.styleID);
}

// Spans compare pairwise in order, through the span's own operator.
bool TTMLParagraph::operator==(const TTMLParagraph& o) const {
    return begin == o.begin && end == o.end && sameText(text, o.text) && spans == o.spans &&
           optTextEqual(styleID, o.styleID) && optTextEqual(regionID, o.regionID) &&
           optTextEqual(agentID, o.agentID) && optTextEqual(role, o.role);
}

bool TTMLDivision::operator==(const TTMLDivision& o) const {
    return optTextEqual(language, o.language) && optTextEqual(styleID, o.styleID) &&
           optTextEqual(regionID, o.regionID) && paragraphs == o.paragraphs;
}

bool TTMLAgent::operator==(const TTMLAgent& o) const {
    return sameText(id, o.id) && optTextEqual(type, o.type) && optTextEqual(name, o.name);
}

bool TTMLRegion::operator==(const TTMLRegion& o) const {
    return sameText(id, o.id) && optTextEqual(origin, o.origin) && optTextEqual(extent, o.extent) &&
           optTextEqual(displayAlign, o.displayAlign) && textMapEqual(properties, o.properties);
}

bool TTMLStyle::operator==(const TTMLStyle& o) const {
    return sameText(id, o.id) && textMapEqual(properties, o.properties);
}

// Tells a missing property from one that is present but empty: only the former gives nullopt.
std::optional<std::string> TTMLStyle::property(const char* key) const {
    auto it = properties.find(key);
    if (it == properties.end())
        return std::nullopt;
    return it->second;
}

// Order counts in the lists: the same styles or agents in a different sequence make the documents
// unequal.
bool TTMLDocument::operator==(const TTMLDocument& o) const {
    return sameText(language, o.language) && sameText(timeBase, o.timeBase) && frameRate == o.frameRate &&
           optTextEqual(title, o.title) && optTextEqual(description, o.description) && styles == o.styles &&
           regions == o.regions && agents == o.agents && divisions == o.divisions;
}

std::string TTMLDocument::slugify(std::string_view text) {
    std::string lower = KestruneSupport::lowercased(text);
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(lower.data(), static_cast<int32_t>(lower.size())));
    UErrorCode status = U_ZERO_ERROR;
    // Walks user-perceived characters instead of code points, so a letter and its combining marks
    // are kept or replaced as one unit.
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::string out;
    // Without a working iterator the slug is empty; no error is raised.
    if (U_FAILURE(status) || !it)
        return out;
    it->setText(u);
    for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
         start = end, end = it->next()) {
        // The first code point decides for the whole cluster, and marks after it aren't tested.
        UChar32 first = u.char32At(start);
        bool keep = u_hasBinaryProperty(first, UCHAR_ALPHABETIC) ||
                    u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
        if (keep) {
            std::string piece;
            u.tempSubStringBetween(start, end).toUTF8String(piece);
            out += piece;
        } else if (!out.empty() && out.back() != '-') {
            // Reached only when something was already kept and no dash was just written, which
            // prevents leading and doubled dashes. " Ana & Bob!" becomes "ana-bob" once the
            // trailing dash is removed below. A name without letters or digits gives an empty
            // slug.
            out += '-';
        }
    }
    if (!out.empty() && out.back() == '-')
        out.pop_back();
    return out;
}

std::string TTMLDocument::toISO6392(std::string_view text) {
    static const std::map<std::string, std::string> table = {
        {"en", "eng"}, {"fr", "fra"}, {"de", "deu"}, {"es", "spa"}, {"it", "ita"},
        {"pt", "por"}, {"ja", "jpn"}, {"ko", "kor"}, {"zh", "zho"}, {"ar", "ara"},
        {"ru", "rus"}, {"nl", "nld"}, {"sv", "swe"}, {"da", "dan"}, {"no", "nor"},
        {"fi", "fin"}, {"pl", "pol"}, {"tr", "tur"}, {"hi", "hin"}, {"th", "tha"}};
    // Only bare two-character tags are looked up, so "en-US" passes through unchanged.
    if (KestruneSupport::graphemeCount(text) != 2)
        return std::string(text);
    // The lookup ignores case, so "EN" gives "eng". A tag that isn't in the table is returned in
    // its original case.
    auto it = table.find(KestruneSupport::lowercased(text));
    return it == table.end() ? std::string(text) : it->second;
}

TTMLDocument TTMLDocument::from(const std::vector<SynchronizedLyrics>& lyrics,
                                std::optional<std::string> title) {
    // Distinct speakers in order of first appearance across the sets as given, before sorting by
    // time. The linear search is what allows comparing with sameText.
    std::vector<std::string> speakers;
    for (const auto& set : lyrics)
        for (const auto& line : set.lines)
            if (line.speaker && std::none_of(speakers.begin(), speakers.end(), [&](const std::string& s) {
                    return sameText(s, *line.speaker);
                }))
                speakers.push_back(*line.speaker);

    TTMLDocument doc;
    // "und" is the standard code for an undetermined language. With several sets the first one
    // names the document, and each division still carries its own language.
    doc.language = lyrics.empty() ? "und" : lyrics.front().language;
    doc.timeBase = "media";
    doc.title = std::move(title);
    for (const auto& s : speakers)
        doc.agents.push_back(TTMLAgent{slugify(s), "person", s});

    for (const auto& set : lyrics) {
        // Sorting comes first because the end of a paragraph is taken from the start of its
        // successor.
        auto sorted = set.sorted();
        TTMLDivision div;
        div.language = set.language;
        for (std::size_t i = 0; i < sorted.lines.size(); ++i) {
            const auto& line = sorted.lines[i];
            TTMLParagraph p;
            p.begin = line.time;
            // The last paragraph of a division is left without an end, as nothing here tells how
            // long it lasts.
            if (i + 1 < sorted.lines.size())
                p.end = sorted.lines[i + 1].time;
            p.text = line.text;
            for (const auto& seg : line.segments)
                p.spans.push_back(TTMLSpan{seg.startTime, seg.endTime, seg.text, seg.styleID});
            // Must use the same slug function as the agents above, or the reference would not
            // match any agent id.
            if (line.speaker)
                p.agentID = slugify(*line.speaker);
            div.paragraphs.push_back(std::move(p));
        }
        doc.divisions.push_back(std::move(div));
    }
    return doc;
}

std::vector<SynchronizedLyrics> TTMLDocument::toSynchronizedLyrics() const {
    // The first agent of an id names it: later duplicates do not override.
    std::map<std::string, std::string> names;
    // An agent without a name is known by its id.
    for (const auto& a : agents)
        names.emplace(a.id, a.name.value_or(a.id));

    std::vector<SynchronizedLyrics> out;
    for (const auto& div : divisions) {
        SynchronizedLyrics set;
        // A division without a language inherits the document's. Two-letter tags are widened on
        // the way, so a set exported as "en" comes back as "eng".
        set.language = toISO6392(div.language.value_or(language));
        set.contentType = ContentType::lyrics;
        // Only begin, text, spans and agent are carried over. A paragraph's end serves just as a
        // fallback for its spans, and its style, region and role are left behind.
        for (const auto& p : div.paragraphs) {
            LyricLine line;
            line.time = p.begin;
            line.text = p.text;
            // A segment needs an end: the span's own, else the paragraph's, else its begin, which
            // makes it zero-length.
            for (const auto& span : p.spans)
                line.segments.push_back(LyricSegment{span.begin,
                                                     span.end ? *span.end
                                                     : p.end  ? *p.end
                                                              : span.begin,
                                                     span.text, span.styleID});
            if (p.agentID) {
                auto it = names.find(*p.agentID);
                // An id that no agent declares is kept as the speaker, so the attribution isn't
                // lost.
                line.speaker = it == names.end() ? *p.agentID : it->second;
            }
            set.lines.push_back(std::move(line));
        }
        out.push_back(std::move(set));
    }
    return out;
}

} // namespace DurudEzovoz
