// Feeds arbitrary text to the LRC, SubRip, WebVTT and TTML readers.
#include <cstdint>
#include <string_view>

#include "DurudEzovoz/Lyrics/LRCParser.h"
#include "DurudEzovoz/Lyrics/SRTExporter.h"
#include "DurudEzovoz/Lyrics/TTMLExporter.h"
#include "DurudEzovoz/Lyrics/TTMLParser.h"
#include "DurudEzovoz/Lyrics/WebVTTExporter.h"

using namespace DurudEzovoz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Every reader has a try block of its own, so text that one format rejects with an exception
    // still goes on to the readers below.
    try {
        auto s = LRCParser::parse(text, "und");
        // Reading the exported text back puts the exporter and the parser through what was just
        // accepted. The two results are not compared.
        LRCParser::parse(LRCParser::exportText(s), "und");
    } catch (const std::exception&) {
    }
    try {
        auto s = SRTExporter::parse(text, "eng");
        // The exporter takes a list of lyrics, hence the braces around the single result.
        SRTExporter::parse(SRTExporter::exportText({s}, std::nullopt), "eng");
    } catch (const std::exception&) {
    }
    try {
        auto s = WebVTTExporter::parse(text, "eng");
        WebVTTExporter::parse(WebVTTExporter::exportText({s}, std::nullopt), "eng");
    } catch (const std::exception&) {
    }
    try {
        auto doc = TTMLParser().parseDocument(text);
        auto again = TTMLParser().parseDocument(TTMLExporter::exportDocument(doc));
        (void)again.toSynchronizedLyrics();
    } catch (const std::exception&) {
    }
    return 0;
}
