/*
 * Turns TTML text or bytes into a TTMLDocument in one pass of expat callbacks. The callbacks share
 * one Receiver: start tags load attributes into pending fields, character data gathers in a span,
 * paragraph or general buffer, and end tags turn both into finished items. Frame and tick rates
 * come from the tt start tag, so times further down resolve with them. Timing errors found in
 * callbacks are stored in the Receiver, and parseDocument throws them once the expat parser is
 * freed.
 */
#include "DurudEzovoz/Lyrics/TTMLParser.h"

#include <cmath>
#include <limits>
#include <map>

#include <expat.h>
#include <fmt/format.h>

#include "DurudEzovoz/Lyrics/LyricsText.h"

namespace DurudEzovoz {

// ---- errors ----

TTMLParseError TTMLParseError::invalidXML(std::string message) {
    // The text is built first because the return statement moves the message into the payload.
    auto text = "Invalid XML: " + message + ".";
    return {Kind::invalidXML, std::move(message), "", text};
}
TTMLParseError TTMLParseError::notTTML() {
    return {Kind::notTTML, "", "", "Not a valid TTML document: missing <tt> root element."};
}
TTMLParseError TTMLParseError::invalidTimeExpression(std::string expression) {
    auto text = "Invalid TTML time expression: \"" + expression + "\".";
    return {Kind::invalidTimeExpression, std::move(expression), "", text};
}
TTMLParseError TTMLParseError::missingAttribute(std::string element, std::string attribute) {
    auto text = "Missing required attribute \"" + attribute + "\" on <" + element + ">.";
    return {Kind::missingAttribute, std::move(element), std::move(attribute), text};
}
TTMLParseError TTMLParseError::missingTiming(std::string element) {
    auto text = "Missing timing (begin attribute) on <" + element + ">.";
    return {Kind::missingTiming, std::move(element), "", text};
}

// ---- time expressions ----

namespace {

using lyricstext::parseDecimalDouble;

// Last gate for a computed time: negative values, infinities and NaN become nullopt, which parse
// reports as invalidTimeExpression. Zero passes.
std::optional<double> nonNegative(double v) {
    if (!std::isfinite(v) || v < 0)
        return std::nullopt;
    return v;
}

} // namespace

// Picks the notation by shape: a colon means clock time, then the suffixes ms and t are tried, and
// the rest is read as a chain of h, m and s units.
AudioTimestamp TTMLTimeParser::parse(std::string_view expression) const {
    std::string_view t = lyricstext::trimBlanks(expression);
    if (t.empty())
        throw TTMLParseError::invalidTimeExpression(std::string(expression));
    auto fail = [&]() { return TTMLParseError::invalidTimeExpression(std::string(t)); };

    std::optional<double> total;
    if (t.find(':') != std::string_view::npos) {
        std::vector<std::string_view> pieces;
        std::size_t start = 0;
        while (true) {
            auto pos = t.find(':', start);
            pieces.push_back(
                t.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
            if (pos == std::string_view::npos)
                break;
            start = pos + 1;
        }
        // Three pieces are hours, minutes and seconds; a fourth counts frames. Two-piece text such
        // as 01:30 is refused.
        if (pieces.size() < 3 || pieces.size() > 4)
            throw fail();
        std::vector<double> v;
        for (auto p : pieces) {
            auto n = parseDecimalDouble(p);
            if (!n)
                throw fail();
            v.push_back(*n);
        }
        double seconds = v[2];
        if (v.size() == 4) {
            // Frames become a fraction of a second, at 30 per second when no rate is given:
            // 00:01:30:15 gives 15 / 30 + 30 = 30.5, plus 60 makes 90.5 seconds.
            std::int64_t rate = frameRate_.value_or(30);
            if (rate <= 0)
                throw fail();
            seconds = v[3] / static_cast<double>(rate) + seconds;
        }
        total = nonNegative(v[0] * 3600 + v[1] * 60 + seconds);
    } else if (t.size() >= 2 && t.substr(t.size() - 2) == "ms") {
        // Must be tried before the unit loop, which would take the m of 250ms for minutes. Here it
        // gives 250 * 0.001 = 0.25 seconds.
        auto n = parseDecimalDouble(t.substr(0, t.size() - 2));
        if (n)
            total = nonNegative(*n * 0.001);
    } else if (t.back() == 't') {
        // Without a tick rate one tick lasts a second, so 10t is 10 seconds; at rate 100 it is
        // 0.1. A rate of zero or less leaves total empty and fails.
        std::int64_t rate = tickRate_.value_or(1);
        auto n = parseDecimalDouble(t.substr(0, t.size() - 1));
        if (n && rate > 0)
            total = nonNegative(*n * (1.0 / static_cast<double>(rate)));
    } else {
        double sum = 0;
        bool sawUnit = false;
        std::string buffer;
        bool ok = true;
        // Characters pile up in buffer until a unit letter closes the number: 1h30m adds 1 * 3600
        // and 30 * 60, giving 5400 seconds.
        for (char c : t) {
            double unit = c == 'h' ? 3600 : c == 'm' ? 60 : c == 's' ? 1 : 0;
            if (unit == 0) {
                buffer.push_back(c);
                continue;
            }
            auto n = parseDecimalDouble(buffer);
            if (!n) {
                ok = false;
                break;
            }
            sum += *n * unit;
            buffer.clear();
            sawUnit = true;
        }
        // A leftover buffer means a number with no unit after it, so 90 and 1h30 are both refused.
        if (ok && sawUnit && buffer.empty())
            total = nonNegative(sum);
    }
    if (!total)
        throw fail();
    return AudioTimestamp(*total);
}

// ---- the event receiver ----

namespace {

using Attributes = std::map<std::string, std::string>;

// The fallback counts only when the first name is absent; a present but empty value is returned as
// it is.
std::optional<std::string> lookup(const Attributes& a, const char* name, const char* fallback = nullptr) {
    auto it = a.find(name);
    if (it != a.end())
        return it->second;
    if (fallback) {
        it = a.find(fallback);
        if (it != a.end())
            return it->second;
    }
    return std::nullopt;
}

bool startsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// Works line by line: runs of spaces shrink to one, each line is trimmed, and the joined result is
// trimmed again. Inner line breaks survive, including those added for br. The lines "  Oh   my "
// and " love" come out as "Oh my" and "love".
std::string normalizeText(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    bool firstPiece = true;
    while (true) {
        auto pos = text.find('\n', start);
        std::string_view piece =
            text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        std::string collapsed;
        std::size_t i = 0;
        while (i < piece.size()) {
            auto sp = piece.find(' ', i);
            auto run = piece.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i);
            if (!run.empty()) {
                if (!collapsed.empty())
                    collapsed += ' ';
                collapsed += run;
            }
            if (sp == std::string_view::npos)
                break;
            i = sp + 1;
        }
        if (!firstPiece)
            out += '\n';
        out += lyricstext::trimBlanks(collapsed);
        firstPiece = false;
        if (pos == std::string_view::npos)
            break;
        start = pos + 1;
    }
    return std::string(lyricstext::trimWhitespaceAndNewlines(out));
}

std::optional<std::int64_t> readRate(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return lyricstext::parseDecimalInteger(*text);
}

// Parse state for one document, reached through expat's user data pointer. The first group of
// fields collects finished results; the optionals after it hold the attributes of an open element
// until its end tag, with one slot per kind and no stack.
struct Receiver {
    // Set in callbacks in place of throwing, since a C++ exception must not unwind through expat's
    // C code.
    std::optional<TTMLParseError> parseError;
    std::string language = "en";
    std::string timeBase = "media";
    std::optional<std::int64_t> frameRate;
    std::optional<std::int64_t> tickRate;
    std::optional<std::string> title;
    std::optional<std::string> desc;
    std::vector<TTMLStyle> styles;
    std::vector<TTMLRegion> regions;
    std::vector<TTMLAgent> agents;
    std::vector<TTMLDivision> divisions;
    std::vector<TTMLParagraph> orphanParagraphs;
    std::vector<std::string> elementStack;
    // Text outside paragraphs and spans. Each start tag empties it, so an end tag sees only what
    // came after the latest start tag.
    std::string currentText;
    bool foundTTRoot = false;

    std::optional<std::string> styleID;
    Attributes styleProperties;
    std::optional<std::string> regionID, regionOrigin, regionExtent, regionDisplayAlign;
    Attributes regionProperties;
    std::optional<std::string> agentID, agentType, agentName;
    std::optional<std::string> divLanguage, divStyleID, divRegionID;
    std::vector<TTMLParagraph> divParagraphs;
    bool inDiv = false;
    std::optional<std::string> pBegin, pEnd, pDur, pStyleID, pRegionID, pAgentID, pRole;
    std::vector<TTMLSpan> pSpans;
    std::string pText;
    bool inParagraph = false;
    std::optional<std::string> spanBegin, spanEnd, spanDur, spanStyleID;
    std::string spanText;
    bool inSpan = false;

    int cdataDepth = 0;
    XML_Parser parser = nullptr;

    TTMLTimeParser timeParser() const { return TTMLTimeParser(frameRate, tickRate); }

    // For optional times: text that does not parse counts as absent. A paragraph's begin is parsed
    // directly in finalizeParagraph, because a bad one must fail the document.
    std::optional<AudioTimestamp> tryTime(const std::optional<std::string>& text) const {
        if (!text)
            return std::nullopt;
        try {
            return timeParser().parse(*text);
        } catch (const TTMLParseError&) {
            return std::nullopt;
        }
    }

    // A readable end wins over dur. A dur counts from begin, so begin 10 with dur 2.5s ends at
    // 12.5; if neither can be read, the end stays open.
    std::optional<AudioTimestamp> resolveEndTime(const std::optional<std::string>& endStr,
                                                 const std::optional<std::string>& durStr,
                                                 AudioTimestamp begin) const {
        if (auto e = tryTime(endStr))
            return e;
        if (auto d = tryTime(durStr))
            return AudioTimestamp(begin.timeInterval() + d->timeInterval());
        return std::nullopt;
    }

    // Takes the local element name, so tt:p and p are handled alike, while attribute keys keep
    // their prefix.
    void start(const std::string& name, const Attributes& a) {
        elementStack.push_back(name);
        currentText.clear();
        if (name == "tt") {
            foundTTRoot = true;
            if (auto v = lookup(a, "xml:lang", "lang"))
                language = *v;
            if (auto v = lookup(a, "ttp:timeBase", "timeBase"))
                timeBase = *v;
            if (auto v = lookup(a, "ttp:frameRate", "frameRate"))
                frameRate = readRate(v);
            if (auto v = lookup(a, "ttp:tickRate", "tickRate"))
                tickRate = readRate(v);
        } else if (name == "style") {
            styleID = lookup(a, "xml:id", "id");
            styleProperties.clear();
            for (const auto& [k, v] : a)
                if ((startsWith(k, "tts:") || startsWith(k, "style")) && k != "style")
                    styleProperties[k] = v;
        } else if (name == "region") {
            regionID = lookup(a, "xml:id", "id");
            regionOrigin = lookup(a, "tts:origin", "origin");
            regionExtent = lookup(a, "tts:extent", "extent");
            regionDisplayAlign = lookup(a, "tts:displayAlign", "displayAlign");
            regionProperties.clear();
            // Origin, extent and displayAlign have fields of their own, so they are kept out of
            // the property map.
            for (const auto& [k, v] : a)
                if (startsWith(k, "tts:") && k != "tts:origin" && k != "tts:extent" &&
                    k != "tts:displayAlign")
                    regionProperties[k] = v;
        } else if (name == "agent") {
            // A set agentID also marks an open agent: end() accepts a name element only while it
            // is present.
            agentID = lookup(a, "xml:id", "id");
            agentType = lookup(a, "type");
            agentName.reset();
        } else if (name == "div") {
            inDiv = true;
            divLanguage = lookup(a, "xml:lang", "lang");
            divStyleID = lookup(a, "style");
            divRegionID = lookup(a, "region");
            divParagraphs.clear();
        } else if (name == "p") {
            inParagraph = true;
            pBegin = lookup(a, "begin");
            pEnd = lookup(a, "end");
            pDur = lookup(a, "dur");
            pStyleID = lookup(a, "style");
            pRegionID = lookup(a, "region");
            pAgentID = lookup(a, "ttm:agent", "agent");
            pRole = lookup(a, "ttm:role", "role");
            pSpans.clear();
            pText.clear();
        } else if (name == "span") {
            inSpan = true;
            spanBegin = lookup(a, "begin");
            spanEnd = lookup(a, "end");
            spanDur = lookup(a, "dur");
            spanStyleID = lookup(a, "style");
            spanText.clear();
        } else if (name == "br") {
            // The break goes to the buffer that characters() is filling, so it keeps its place in
            // the text.
            if (inSpan)
                spanText += '\n';
            else if (inParagraph)
                pText += '\n';
        }
    }

    bool isInMetadata() const {
        for (const auto& e : elementStack)
            if (e == "metadata" || e == "head")
                return true;
        return false;
    }

    void finalizeSpan() {
        if (inSpan) {
            std::string text = normalizeText(spanText);
            if (!text.empty()) {
                // The start falls back from the span's own begin to the paragraph's, then to zero.
                // A span dur is counted from whichever was chosen.
                AudioTimestamp begin =
                    tryTime(spanBegin).value_or(tryTime(pBegin).value_or(AudioTimestamp::zero));
                pSpans.push_back(
                    TTMLSpan{begin, resolveEndTime(spanEnd, spanDur, begin), std::move(text), spanStyleID});
            }
        }
        inSpan = false;
        spanText.clear();
    }

    void finalizeParagraph() {
        if (inParagraph) {
            // Timing errors are recorded and the paragraph is dropped, but parsing goes on and the
            // paragraph state is still cleared below.
            if (!pBegin) {
                parseError = TTMLParseError::missingTiming("p");
            } else {
                std::optional<AudioTimestamp> begin;
                try {
                    begin = timeParser().parse(*pBegin);
                } catch (const TTMLParseError&) {
                    parseError = TTMLParseError::invalidTimeExpression(*pBegin);
                }
                if (begin) {
                    std::string text;
                    // Kept spans make up the whole paragraph text, joined by single spaces: "Oh"
                    // and "my" become "Oh my". Text gathered outside spans is used only when no
                    // span was kept.
                    if (!pSpans.empty()) {
                        for (std::size_t i = 0; i < pSpans.size(); ++i) {
                            if (i)
                                text += ' ';
                            text += pSpans[i].text;
                        }
                    } else {
                        text = normalizeText(pText);
                    }
                    TTMLParagraph p{*begin,          resolveEndTime(pEnd, pDur, *begin),
                                    std::move(text), pSpans,
                                    pStyleID,        pRegionID,
                                    pAgentID,        pRole};
                    (inDiv ? divParagraphs : orphanParagraphs).push_back(std::move(p));
                }
            }
        }
        inParagraph = false;
        pSpans.clear();
        pText.clear();
    }

    // Completes what start() opened. Styles, regions and agents are stored only if they had an id,
    // and the id is then reset. The stack is popped last, so isInMetadata still sees the
    // ancestors.
    void end(const std::string& name) {
        if (name == "title" || name == "desc" || name == "name") {
            std::string t(lyricstext::trimWhitespaceAndNewlines(currentText));
            if (name == "title" && isInMetadata())
                title = t;
            else if (name == "desc" && isInMetadata())
                desc = t;
            else if (name == "name" && agentID)
                agentName = t;
        } else if (name == "style") {
            if (styleID)
                styles.push_back(TTMLStyle{*styleID, styleProperties});
            styleID.reset();
            styleProperties.clear();
        } else if (name == "region") {
            if (regionID)
                regions.push_back(
                    TTMLRegion{*regionID, regionOrigin, regionExtent, regionDisplayAlign, regionProperties});
            regionID.reset();
        } else if (name == "agent") {
            if (agentID)
                agents.push_back(TTMLAgent{*agentID, agentType, agentName});
            agentID.reset();
        } else if (name == "div") {
            if (inDiv) {
                divisions.push_back(
                    TTMLDivision{divLanguage, divStyleID, divRegionID, std::move(divParagraphs)});
                inDiv = false;
                divParagraphs.clear();
            }
        } else if (name == "p") {
            finalizeParagraph();
        } else if (name == "span") {
            finalizeSpan();
        }
        if (!elementStack.empty() && elementStack.back() == name)
            elementStack.pop_back();
    }

    // Expat may deliver one stretch of text in several pieces, so this appends. Span wins over
    // paragraph, and text inside CDATA sections is dropped.
    void characters(std::string_view s) {
        if (cdataDepth > 0)
            return;
        if (inSpan)
            spanText += s;
        else if (inParagraph)
            pText += s;
        else
            currentText += s;
    }

    // Paragraphs outside any div go into one extra division without attributes, placed after the
    // others. Call it once, at the end, because it moves orphanParagraphs out and adds to
    // divisions.
    TTMLDocument buildDocument() {
        if (!orphanParagraphs.empty())
            divisions.push_back(
                TTMLDivision{std::nullopt, std::nullopt, std::nullopt, std::move(orphanParagraphs)});
        return TTMLDocument{language, timeBase, frameRate, title, desc, styles, regions, agents, divisions};
    }
};

// U+0001 is not a legal XML 1.0 character, so it cannot occur inside a name or namespace URI.
constexpr char kSeparator = '\x01';

// expat hands names as "uri\1local\1prefix" (or just "local" outside any namespace).
void splitName(const XML_Char* raw, std::string& local, std::string& qualified) {
    std::string_view s(raw);
    auto first = s.find(kSeparator);
    if (first == std::string_view::npos) {
        local = qualified = std::string(s);
        return;
    }
    // "uri\1color\1tts" gives local "color" and qualified "tts:color". A name in a default
    // namespace has no third part, so both results are the local name.
    auto second = s.find(kSeparator, first + 1);
    local = std::string(
        s.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
    qualified = second == std::string_view::npos ? local : std::string(s.substr(second + 1)) + ":" + local;
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* r = static_cast<Receiver*>(data);
    std::string local, qualified;
    splitName(name, local, qualified);
    Attributes attributes;
    for (int i = 0; atts[i] && atts[i + 1]; i += 2) {
        std::string attrLocal, attrQualified;
        splitName(atts[i], attrLocal, attrQualified);
        attributes[attrQualified] = atts[i + 1];
    }
    r->start(local, attributes);
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
    std::string local, qualified;
    splitName(name, local, qualified);
    static_cast<Receiver*>(data)->end(local);
}

void XMLCALL onCharacters(void* data, const XML_Char* s, int len) {
    static_cast<Receiver*>(data)->characters(std::string_view(s, static_cast<std::size_t>(len)));
}

void XMLCALL onCdataStart(void* data) {
    ++static_cast<Receiver*>(data)->cdataDepth;
}
void XMLCALL onCdataEnd(void* data) {
    --static_cast<Receiver*>(data)->cdataDepth;
}

// A DOCTYPE is where entity declarations and external DTDs come from: refuse it outright.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* r = static_cast<Receiver*>(data);
    if (!r->parseError)
        r->parseError = TTMLParseError::invalidXML("document type declarations are not allowed");
    // XML_FALSE makes the stop final, not resumable. XML_Parse then returns an error status.
    XML_StopParser(r->parser, XML_FALSE);
}

// XML_STATUS_ERROR is zero, which tells expat the entity was not handled and makes the parse fail.
int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
}

} // namespace

TTMLDocument TTMLParser::parseDocument(std::string_view text) const {
    return parseDocument(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reports failures in a fixed order: a failed parse, then a missing tt element, then recorded
// timing errors. A paragraph without begin in well-formed XML without tt is therefore reported as
// notTTML.
TTMLDocument TTMLParser::parseDocument(ByteView bytes) const {
    // XML_Parse takes its length as an int, so larger input must be refused before the cast below.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw TTMLParseError::invalidXML("document too large");
    Receiver receiver;
    // Naming the encoding makes expat read UTF-8 whatever the XML declaration says.
    XML_Parser parser = XML_ParserCreateNS("UTF-8", kSeparator);
    if (!parser)
        throw TTMLParseError::invalidXML("Unknown XML error");
    receiver.parser = parser;
    // Adds the prefix as a third name part, which splitName needs to form keys such as tts:color.
    // It must be set before parsing begins.
    XML_SetReturnNSTriplet(parser, 1);
    // Expat keeps this raw pointer, so receiver must stay alive for as long as the parser is in
    // use.
    XML_SetUserData(parser, &receiver);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onCharacters);
    XML_SetCdataSectionHandler(parser, onCdataStart, onCdataEnd);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    XML_SetExternalEntityRefHandler(parser, onExternalEntity);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    auto status = XML_Parse(parser, reinterpret_cast<const char*>(bytes.data()),
                            static_cast<int>(bytes.size()), XML_TRUE);
    // Error details live in the parser, so they are copied out before XML_ParserFree. The throws
    // come after it, so that these failures do not leak the parser.
    std::string description;
    if (status != XML_STATUS_OK) {
        auto code = XML_GetErrorCode(parser);
        const char* text = XML_ErrorString(code);
        description = text ? fmt::format("{} at line {}", text, XML_GetCurrentLineNumber(parser)) : "";
    }
    XML_ParserFree(parser);

    if (status != XML_STATUS_OK) {
        // After onDoctype stops the parse, expat itself would report only an abort, so the
        // recorded error takes precedence.
        if (receiver.parseError)
            throw *receiver.parseError;
        throw TTMLParseError::invalidXML(description.empty() ? "Unknown XML error" : description);
    }
    if (!receiver.foundTTRoot)
        throw TTMLParseError::notTTML();
    if (receiver.parseError)
        throw *receiver.parseError;
    return receiver.buildDocument();
}

std::vector<SynchronizedLyrics> TTMLParser::parseLyrics(std::string_view text) const {
    return parseDocument(text).toSynchronizedLyrics();
}

} // namespace DurudEzovoz
