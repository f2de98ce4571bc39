/*
 * Answers questions about a format from one constant table that pairs its enum value with its
 * identifier and file extension. Lookups by format index the table, lookups by identifier scan it,
 * and the list of formats is copied from it.
 */
#include "DurudEzovoz/Exporter/ExportFormat.h"

namespace DurudEzovoz {

namespace {

struct Row {
    ExportFormat format;
    std::string_view raw;
    std::string_view extension;
};

// One row per format, in declaration order.
constexpr Row kRows[] = {
    {ExportFormat::podloveJSON, "podloveJSON", "json"},
    {ExportFormat::podloveXML, "podloveXML", "xml"},
    {ExportFormat::mp4chaps, "mp4chaps", "txt"},
    {ExportFormat::ffmetadata, "ffmetadata", "ini"},
    {ExportFormat::markdown, "markdown", "md"},
    {ExportFormat::lrc, "lrc", "lrc"},
    {ExportFormat::ttml, "ttml", "ttml"},
    {ExportFormat::podcastNamespace, "podcastNamespace", "json"},
    {ExportFormat::webvtt, "webvtt", "vtt"},
    {ExportFormat::srt, "srt", "srt"},
    {ExportFormat::cueSheet, "cueSheet", "cue"},
};

// The enum value is the index, so the rows must keep the enum's order and a new format needs its
// row in the same place: webvtt has value 8 and is the ninth row. There is no bounds check.
const Row& row(ExportFormat format) {
    return kRows[static_cast<std::size_t>(format)];
}

} // namespace

std::string_view toString(ExportFormat format) {
    return row(format).raw;
}

std::optional<ExportFormat> exportFormatFromString(std::string_view raw) {
    for (const Row& r : kRows)
        if (r.raw == raw)
            return r.format;
    return std::nullopt;
}

const std::vector<ExportFormat>& allExportFormats() {
    // Built on the first call and kept for the program's life, so the returned reference stays
    // valid.
    static const std::vector<ExportFormat> all = [] {
        std::vector<ExportFormat> v;
        for (const Row& r : kRows)
            v.push_back(r.format);
        return v;
    }();
    return all;
}

std::string_view fileExtension(ExportFormat format) {
    return row(format).extension;
}

bool supportsImport(ExportFormat format) {
    return format != ExportFormat::markdown;
}

} // namespace DurudEzovoz
