/*
 * Builds TTML text by string concatenation, either from a complete document tree or straight from
 * one set of lyrics. Small helpers turn elements and attributes into indented fragments, and the
 * two entry points join them in document order. Text and attribute values go through a single
 * escaping function that also drops what XML can't hold. The direct route writes just an optional
 * title and timed paragraphs, while the document route adds metadata, styles, regions and
 * divisions.
 */
#include "DurudEzovoz/Lyrics/TTMLExporter.h"

#include <fmt/format.h>

namespace DurudEzovoz {

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* kTTNamespace = "http://www.w3.org/ns/ttml";
constexpr const char* kMetadataNamespace = "http://www.w3.org/ns/ttml#metadata";
constexpr const char* kStylingNamespace = "http://www.w3.org/ns/ttml#styling";
constexpr const char* kParameterNamespace = "http://www.w3.org/ns/ttml#parameter";

std::string indent(int n) {
    return std::string(static_cast<std::size_t>(n), ' ');
}

// The leading space lets attributes be chained directly after an element name. The value is
// escaped but the name is not, so names must already be valid XML names.
std::string attr(std::string_view name, std::string_view value) {
    return " " + std::string(name) + "=\"" + TTMLExporter::xmlEscaped(value) + "\"";
}

// An absent value removes the attribute altogether, while a present but empty string is still
// written as name="".
std::string optAttr(std::string_view name, const std::optional<std::string>& value) {
    return value ? attr(name, *value) : std::string();
}

// The timestamp's description goes in unescaped, so it must not contain quotes or markup
// characters.
std::string timeAttr(std::string_view name, AudioTimestamp t) {
    return " " + std::string(name) + "=\"" + t.description() + "\"";
}

// The characters XML 1.0 permits. Others, such as most control characters, can't be written even
// as numeric references, so the escaper has to drop them.
bool allowedInXML(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Has to cover every condition under which one of the three builders below returns text. A new
// section left out here would vanish whenever it is the only content of the head.
bool hasHead(const TTMLDocument& d) {
    return d.title || d.description || !d.styles.empty() || !d.regions.empty() || !d.agents.empty();
}

std::string buildMetadataXML(const TTMLDocument& d) {
    // Returns nothing instead of an empty element; the styling and layout builders do the same.
    if (!d.title && !d.description && d.agents.empty())
        return {};
    std::string out = indent(4) + "<metadata>\n";
    if (d.title)
        out += indent(6) + "<ttm:title>" + TTMLExporter::xmlEscaped(*d.title) + "</ttm:title>\n";
    if (d.description)
        out += indent(6) + "<ttm:desc>" + TTMLExporter::xmlEscaped(*d.description) + "</ttm:desc>\n";
    for (const auto& a : d.agents) {
        out += indent(6) + "<ttm:agent" + attr("xml:id", a.id) + optAttr("type", a.type) + ">\n";
        if (a.name)
            out += indent(8) + "<ttm:name>" + TTMLExporter::xmlEscaped(*a.name) + "</ttm:name>\n";
        out += indent(6) + "</ttm:agent>\n";
    }
    out += indent(4) + "</metadata>\n";
    return out;
}

std::string buildStylingXML(const TTMLDocument& d) {
    if (d.styles.empty())
        return {};
    std::string out = indent(4) + "<styling>\n";
    for (const auto& s : d.styles) {
        out += indent(6) + "<style" + attr("xml:id", s.id);
        // The keys become attribute names as they stand, so their prefixes must be among the
        // namespaces declared on the root element.
        for (const auto& [k, v] : s.properties) // std::map iterates in byte order, which is code point order
            out += attr(k, v);
        out += "/>\n";
    }
    out += indent(4) + "</styling>\n";
    return out;
}

std::string buildLayoutXML(const TTMLDocument& d) {
    if (d.regions.empty())
        return {};
    std::string out = indent(4) + "<layout>\n";
    for (const auto& r : d.regions) {
        out += indent(6) + "<region" + attr("xml:id", r.id) + optAttr("tts:origin", r.origin) +
               optAttr("tts:extent", r.extent) + optAttr("tts:displayAlign", r.displayAlign);
        for (const auto& [k, v] : r.properties)
            out += attr(k, v);
        out += "/>\n";
    }
    out += indent(4) + "</layout>\n";
    return out;
}

// Takes loose fields instead of a span object, so that document spans and lyric segments can share
// it.
std::string spanLine(AudioTimestamp begin, const std::optional<AudioTimestamp>& end, const std::string& text,
                     const std::optional<std::string>& styleID) {
    std::string out = indent(8) + "<span" + timeAttr("begin", begin);
    if (end)
        out += timeAttr("end", *end);
    out += optAttr("style", styleID) + ">" + TTMLExporter::xmlEscaped(text) + "</span>\n";
    return out;
}

std::string buildParagraphXML(const TTMLParagraph& p) {
    std::string out = indent(6) + "<p" + timeAttr("begin", p.begin);
    if (p.end)
        out += timeAttr("end", *p.end);
    out += optAttr("style", p.styleID) + optAttr("region", p.regionID) + optAttr("ttm:agent", p.agentID) +
           optAttr("ttm:role", p.role);
    // Without spans the text stays on the same line as its tags, so no indentation leaks into it.
    // With spans, only they are written and the paragraph's own text is not.
    if (p.spans.empty())
        return out + ">" + TTMLExporter::xmlEscaped(p.text) + "</p>\n";
    out += ">\n";
    for (const auto& s : p.spans)
        out += spanLine(s.begin, s.end, s.text, s.styleID);
    out += indent(6) + "</p>\n";
    return out;
}

std::string buildDivisionXML(const TTMLDivision& div) {
    std::string out = indent(4) + "<div" + optAttr("xml:lang", div.language) + optAttr("style", div.styleID) +
                      optAttr("region", div.regionID) + ">\n";
    for (const auto& p : div.paragraphs)
        out += buildParagraphXML(p);
    out += indent(4) + "</div>\n";
    return out;
}

} // namespace

// Expects plain text: input that is already escaped is escaped again, so "&amp;" would become
// "&amp;amp;". Malformed or forbidden characters are removed silently, so the result can be
// shorter than the input.
std::string TTMLExporter::xmlEscaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // An invalid lead byte or a sequence cut off by the end of the text loses one byte, and
        // decoding resumes at the next.
        if (len == 0 || i + len > s.size()) {
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            ok = ok && (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest code point that needs a given length, indexed by length. It rejects overlong
        // forms: C0 BC decodes to 0x3C, the "<" sign, but two bytes require at least 0x80.
        static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < minimum[len] || !allowedInXML(cp)) {
            // A structurally complete sequence is skipped whole. A broken one loses only its lead
            // byte, so in C3 41 the letter "A" survives.
            i += ok ? len : 1;
            continue;
        }
        switch (cp) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        // Needed because attributes are delimited by double quotes; an apostrophe can therefore
        // stay as it is.
        case '"':
            out += "&quot;";
            break;
        default:
            // Copies the original bytes, which spares encoding the code point again.
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string TTMLExporter::exportDocument(const TTMLDocument& d) {
    std::string out = kDeclaration;
    // The styling and parameter prefixes are declared even if unused, because style properties,
    // region attributes and the frame rate rely on them.
    out += "<tt" + attr("xml:lang", d.language) + attr("xmlns", kTTNamespace) +
           attr("xmlns:ttm", kMetadataNamespace) + attr("xmlns:tts", kStylingNamespace) +
           attr("xmlns:ttp", kParameterNamespace) + attr("ttp:timeBase", d.timeBase);
    if (d.frameRate)
        out += fmt::format(" ttp:frameRate=\"{}\"", *d.frameRate);
    out += ">\n";
    if (hasHead(d)) {
        out += indent(2) + "<head>\n";
        // TTML expects metadata, styling and layout in this order inside the head.
        out += buildMetadataXML(d) + buildStylingXML(d) + buildLayoutXML(d);
        out += indent(2) + "</head>\n";
    }
    out += indent(2) + "<body>\n";
    for (const auto& div : d.divisions)
        out += buildDivisionXML(div);
    out += indent(2) + "</body>\n</tt>\n";
    return out;
}

std::string TTMLExporter::exportText(const SynchronizedLyrics& lyrics,
                                     std::optional<AudioTimestamp> audioDuration,
                                     std::optional<std::string> title) {
    std::string out = kDeclaration;
    // Only the metadata prefix is declared, which is enough because this route writes no styling
    // or parameter attributes.
    out += "<tt" + attr("xml:lang", lyrics.language) + attr("xmlns", kTTNamespace) +
           attr("xmlns:ttm", kMetadataNamespace) + ">\n";
    if (title) {
        out += indent(2) + "<head>\n" + indent(4) + "<metadata>\n";
        out += indent(6) + "<ttm:title>" + xmlEscaped(*title) + "</ttm:title>\n";
        out += indent(4) + "</metadata>\n" + indent(2) + "</head>\n";
    }
    out += indent(2) + "<body>\n" + indent(4) + "<div>\n";
    // Works on a sorted copy, so the start of the following line can serve as the end of the
    // current one.
    auto sorted = lyrics.sorted();
    for (std::size_t i = 0; i < sorted.lines.size(); ++i) {
        const auto& line = sorted.lines[i];
        // The last line ends at the audio duration if given, otherwise five seconds after its
        // start: a last line at 14 s ends at 19 s.
        AudioTimestamp end = i + 1 < sorted.lines.size() ? sorted.lines[i + 1].time
                             : audioDuration             ? *audioDuration
                                                         : AudioTimestamp(line.time.timeInterval() + 5);
        out += indent(6) + "<p" + timeAttr("begin", line.time) + timeAttr("end", end) + ">";
        // A line without segments is written inline and finished here. Otherwise its segments are
        // written in place of the line's own text.
        if (line.segments.empty()) {
            out += xmlEscaped(line.text) + "</p>\n";
            continue;
        }
        out += "\n";
        for (const auto& seg : line.segments)
            out += spanLine(seg.startTime, seg.endTime, seg.text, seg.styleID);
        out += indent(6) + "</p>\n";
    }
    out += indent(4) + "</div>\n" + indent(2) + "</body>\n</tt>\n";
    return out;
}

} // namespace DurudEzovoz
