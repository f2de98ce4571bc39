/*
 * Declares a tree of plain value types, from a document through divisions and paragraphs to spans,
 * together with the styles, regions and agents they refer to by id. The references are bare
 * strings and nothing here checks that they resolve. Static and member functions on the document
 * convert between this tree and synchronized lyrics. Optional fields mark what the source left
 * out, which lets a writer omit the attribute and a conversion fall back to the enclosing element.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DurudEzovoz/Model/AudioTimestamp.h"
#include "DurudEzovoz/Model/SynchronizedLyrics.h"

namespace DurudEzovoz {

// The in-memory form of a TTML lyrics document. Texts are plain characters: escaping belongs
// to the writer and unescaping to the reader.

struct TTMLSpan {
    AudioTimestamp begin;
    // When absent, conversion to lyrics uses the paragraph's end, and failing that the span's
    // begin.
    std::optional<AudioTimestamp> end;
    std::string text;
    std::optional<std::string> styleID;
    bool operator==(const TTMLSpan& o) const;
};

struct TTMLParagraph {
    AudioTimestamp begin;
    std::optional<AudioTimestamp> end;
    // The whole text of the paragraph. The exporter writes it only when there are no spans, so
    // when both are set they should say the same.
    std::string text;
    std::vector<TTMLSpan> spans;
    std::optional<std::string> styleID;
    std::optional<std::string> regionID;
    // Matches the id of an agent in the document; an unmatched value is taken as the speaker name
    // itself.
    std::optional<std::string> agentID;
    std::optional<std::string> role;
    bool operator==(const TTMLParagraph& o) const;
};

struct TTMLDivision {
    // When absent, the document's language applies on conversion to lyrics.
    std::optional<std::string> language;
    std::optional<std::string> styleID;
    std::optional<std::string> regionID;
    std::vector<TTMLParagraph> paragraphs;
    bool operator==(const TTMLDivision& o) const;
};

struct TTMLAgent {
    std::string id;
    std::optional<std::string> type;
    // Set to "person" for agents built from speakers.
    std::optional<std::string> name;
    bool operator==(const TTMLAgent& o) const;
};

struct TTMLRegion {
    std::string id;
    std::optional<std::string> origin;
    std::optional<std::string> extent;
    std::optional<std::string> displayAlign;
    // Further attributes keyed by their full prefixed name, since the exporter writes the keys as
    // attribute names unchanged. Origin, extent and alignment have fields of their own and are
    // written separately, so repeating them here would duplicate an attribute.
    std::map<std::string, std::string> properties;
    bool operator==(const TTMLRegion& o) const;
};

struct TTMLStyle {
    std::string id;
    // Keyed by the full attribute name including the prefix, such as "tts:color", which is how the
    // accessors below look values up.
    std::map<std::string, std::string> properties;

    std::optional<std::string> color() const { return property("tts:color"); }
    std::optional<std::string> backgroundColor() const { return property("tts:backgroundColor"); }
    std::optional<std::string> fontFamily() const { return property("tts:fontFamily"); }
    std::optional<std::string> fontSize() const { return property("tts:fontSize"); }
    std::optional<std::string> fontWeight() const { return property("tts:fontWeight"); }
    std::optional<std::string> fontStyle() const { return property("tts:fontStyle"); }
    std::optional<std::string> textAlign() const { return property("tts:textAlign"); }
    std::optional<std::string> direction() const { return property("tts:direction"); }
    std::optional<std::string> writingMode() const { return property("tts:writingMode"); }
    std::optional<std::string> opacity() const { return property("tts:opacity"); }
    std::optional<std::string> textDecoration() const { return property("tts:textDecoration"); }

    bool operator==(const TTMLStyle& o) const;

private:
    // Shared lookup behind the accessors; gives nullopt when the key is missing.
    std::optional<std::string> property(const char* key) const;
};

struct TTMLDocument {
    // Also the fallback for divisions without a language. Documents built from an empty list of
    // sets carry "und".
    std::string language;
    std::string timeBase;
    // Written as an attribute only when present.
    std::optional<std::int64_t> frameRate;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::vector<TTMLStyle> styles;
    std::vector<TTMLRegion> regions;
    std::vector<TTMLAgent> agents;
    std::vector<TTMLDivision> divisions;

    // One division per set, one agent per distinct speaker (id = slug of the speaker).
    static TTMLDocument from(const std::vector<SynchronizedLyrics>& lyrics, std::optional<std::string> title);
    // One set per division, in division order.
    std::vector<SynchronizedLyrics> toSynchronizedLyrics() const;

    // Speaker name to agent id: lower-cased, runs of non-alphanumerics become one "-".
    static std::string slugify(std::string_view text);
    // Two-letter language tags to their three-letter code; everything else unchanged.
    static std::string toISO6392(std::string_view text);

    bool operator==(const TTMLDocument& o) const;
};

} // namespace DurudEzovoz
