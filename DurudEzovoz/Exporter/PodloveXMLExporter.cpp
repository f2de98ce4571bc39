/*
 * Writes chapters as XML by building a string, and reads them back through expat's callbacks. An
 * import hands a Receiver to expat as user data; the C callbacks forward to it, and it either
 * collects chapters or records an error and stops the parser. importChapters throws that error
 * only once the parser has been freed. Format errors thus travel through the C library as data,
 * not as exceptions.
 */
#include "DurudEzovoz/Exporter/PodloveXMLExporter.h"

#include <climits>
#include <optional>

#include <expat.h>
#include <fmt/format.h>

#include "DurudEzovoz/Exporter/ChapterText.h"
#include "DurudEzovoz/Exporter/ExportError.h"
#include "DurudEzovoz/Lyrics/TTMLExporter.h"

namespace DurudEzovoz {

namespace {

// State shared by the callbacks of one parse. The parser handle must be set before parsing starts,
// because fail() uses it; importChapters creates and frees it.
struct Receiver {
    XML_Parser parser = nullptr;
    ChapterList chapters;
    std::optional<ExportError> parseError;

    // Keeps the error for importChapters to throw. XML_FALSE makes the stop final instead of
    // resumable, so XML_Parse returns an error status.
    void fail(ExportError error) {
        parseError = std::move(error);
        XML_StopParser(parser, XML_FALSE);
    }

    void start(std::string_view name, const XML_Char** atts) {
        // The last non-empty piece of the name as written ("psc:chapter" -> "chapter").
        std::string_view local = name;
        // For example, "psc:chapter:" first loses its trailing colon and then everything up to the
        // remaining one, leaving "chapter".
        while (!local.empty() && local.back() == ':')
            local.remove_suffix(1);
        if (auto colon = local.rfind(':'); colon != std::string_view::npos)
            local.remove_prefix(colon + 1);
        // A name made only of colons was stripped to nothing, so the name as written is used.
        if (local.empty())
            local = name;
        if (local != "chapter")
            return;
        const char *start = nullptr, *title = nullptr, *href = nullptr;
        // Expat passes names and values in turn and ends the array with a null pointer. Names are
        // compared as written, so a prefixed "psc:start" is not taken for "start".
        for (int i = 0; atts[i] && atts[i + 1]; i += 2) {
            std::string_view key(atts[i]);
            if (key == "start")
                start = atts[i + 1];
            else if (key == "title")
                title = atts[i + 1];
            else if (key == "href")
                href = atts[i + 1];
        }
        if (!start)
            return fail(ExportError::invalidFormat("Missing 'start' attribute in chapter element."));
        if (!title)
            return fail(ExportError::invalidFormat("Missing 'title' attribute in chapter element."));
        std::optional<AudioTimestamp> at;
        try {
            // The parser's own exception is caught here and turned into an ExportError, as it must
            // not unwind through expat's C frames.
            at = AudioTimestamp::parse(start);
        } catch (const AudioTimestampError&) {
            return fail(ExportError::invalidFormat("Invalid timestamp '" + std::string(start) + "'."));
        }
        // A link that does not parse leaves the chapter without one; it does not fail the import.
        chapters.append(Chapter(*at, title, std::nullopt, href ? URL::parse(href) : std::nullopt));
    }
};

// The cast relies on XML_SetUserData having received a Receiver pointer.
void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    static_cast<Receiver*>(data)->start(name, atts);
}

// Entity declarations and external subsets only come with a document type declaration.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Receiver*>(data)->fail(
        ExportError::invalidFormat("XML parsing failed: document type declarations are not allowed"));
}

// An error result makes expat end the parse at an external entity instead of passing over it.
int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
}

} // namespace

std::string PodloveXMLExporter::escapeXML(std::string_view text) {
    // The shared escaping handles & < > " and drops what XML cannot carry; attribute values also
    // need the apostrophe, and tab, LF and CR as references, or the reader's attribute value
    // normalisation turns them into blanks.
    std::string out;
    // The shared escaping has to run first, otherwise the ampersands of the references added here
    // would be escaped again. Going byte by byte is fine for UTF-8, since the characters matched
    // are ASCII and do not occur inside a longer sequence.
    for (char c : TTMLExporter::xmlEscaped(text)) {
        switch (c) {
        case '\'':
            out += "&apos;";
            break;
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string PodloveXMLExporter::exportText(const ChapterList& chapters) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<psc:chapters version=\"1.2\" xmlns:psc=\"http://podlove.org/simple-chapters\">\n";
    for (const Chapter& c : chapters) {
        out += fmt::format("  <psc:chapter start=\"{}\" title=\"{}\"", chaptertext::timeText(c.start()),
                           escapeXML(c.title()));
        if (c.url())
            out += " href=\"" + escapeXML(c.url()->absoluteString()) + "\"";
        out += " />\n";
    }
    return out + "</psc:chapters>\n";
}

ChapterList PodloveXMLExporter::importChapters(std::string_view text) {
    chaptertext::requireUTF8(text);
    Receiver receiver;
    // The text is UTF-8 whatever its declaration says; names arrive as written (no namespaces).
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser)
        throw ExportError::invalidFormat("XML parsing failed: Unknown error");
    receiver.parser = parser;
    XML_SetUserData(parser, &receiver);
    XML_SetStartElementHandler(parser, onStart);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    XML_SetExternalEntityRefHandler(parser, onExternalEntity);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    XML_Status status = XML_STATUS_OK;
    std::string_view rest = text;
    do {
        // XML_Parse takes its length as an int, so very long text goes in pieces, and only the
        // piece that uses up the rest is marked final. The loop body also runs once for empty
        // text, so expat learns that the document has ended and reports an error.
        std::size_t chunk = std::min<std::size_t>(rest.size(), INT_MAX / 2);
        status = XML_Parse(parser, rest.data(), static_cast<int>(chunk), chunk == rest.size());
        rest.remove_prefix(chunk);
    } while (status == XML_STATUS_OK && !rest.empty());
    std::string description;
    if (status != XML_STATUS_OK) {
        // The message and line number come from the parser's state, so they are read before it is
        // freed.
        const char* message = XML_ErrorString(XML_GetErrorCode(parser));
        if (message)
            description = fmt::format("{} at line {}", message, XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);

    // This comes before the status check: a stop from fail() also yields an error status, but
    // expat's text would say only that parsing was aborted.
    if (receiver.parseError)
        throw *receiver.parseError;
    if (status != XML_STATUS_OK)
        throw ExportError::invalidFormat("XML parsing failed: " +
                                         (description.empty() ? "Unknown error" : description));
    // A member is not moved implicitly on return; without the move the whole list would be copied.
    return std::move(receiver.chapters);
}

} // namespace DurudEzovoz
