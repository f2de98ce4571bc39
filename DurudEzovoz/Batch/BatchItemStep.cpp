#include "DurudEzovoz/Batch/BatchProcessor.h"

#include "KestruneSupport/FileReplace.h"

namespace DurudEzovoz {

namespace {

// Each operation's steps; the first step that raises ends the item.
struct Step {
    const DurudEzovozEngine& engine;
    const std::filesystem::path& file;

    std::optional<AudioFileInfo> operator()(const BatchOperations::Read&) const { return engine.read(file); }
    std::optional<AudioFileInfo> operator()(const BatchOperations::Write& w) const {
        engine.write(w.info, file);
        return std::nullopt;
    }
    std::optional<AudioFileInfo> operator()(const BatchOperations::Strip&) const {
        engine.strip(file);
        return std::nullopt;
    }
    std::optional<AudioFileInfo> operator()(const BatchOperations::ExportChapters& e) const {
        std::string text = engine.exportChapters(file, e.format);
        // A temporary sibling renamed into place: a reader never sees half a file, an existing file
        // is replaced whole, and a missing folder fails before anything is written.
        KestruneSupport::writeFileAtomically(e.outputURL, text);
        return std::nullopt;
    }
    std::optional<AudioFileInfo> operator()(const BatchOperations::ImportChapters& i) const {
        engine.importChapters(i.text, i.format, file);
        return std::nullopt;
    }
};

} // namespace

BatchResult BatchProcessor::processItem(const BatchItem& item) const {
    try {
        return BatchResult{item, BatchResult::Success{std::visit(Step{engine_, item.url}, item.operation)}};
    } catch (...) {
        return BatchResult{item, BatchResult::Failure{std::current_exception()}};
    }
}

} // namespace DurudEzovoz
