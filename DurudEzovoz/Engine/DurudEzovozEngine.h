#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "DurudEzovoz/Engine/AudioFormat.h"
#include "DurudEzovoz/Engine/Configuration.h"
#include "DurudEzovoz/Engine/DurudEzovozError.h"
#include "DurudEzovoz/Exporter/ExportFormat.h"
#include "DurudEzovoz/Model/AudioFileInfo.h"
#include "DurudEzovoz/Validator/AudioValidator.h"

namespace KestruneSupport {
class TagWriteJournal;
}

namespace DurudEzovoz {

// The single entry point of the tag codec. Stateless apart from its configuration and the write
// journal its in-place writes go through; every call opens and closes the file it is given.
// Failures are DurudEzovozError naming the file.
class DurudEzovozEngine {
public:
    // Without a journal of its own, the engine uses the one the program rolls back at start-up.
    explicit DurudEzovozEngine(Configuration configuration = Configuration::defaultConfiguration(),
                               KestruneSupport::TagWriteJournal* journal = nullptr)
        : configuration_(configuration), journal_(journal) {}

    const Configuration& configuration() const { return configuration_; }

    AudioFormat detectFormat(const std::filesystem::path& file) const;
    AudioFileInfo read(const std::filesystem::path& file) const;
    void write(const AudioFileInfo& info, const std::filesystem::path& file) const;
    // A new ID3 tag or MP4 movie box that fits the old one's room (with its padding) is written in
    // place through the journal; any other is written into a new file that takes the old one's
    // place. An unfinished in-place write of the file is rolled back first.
    void modify(const AudioFileInfo& info, const std::filesystem::path& file) const;
    void strip(const std::filesystem::path& file) const;
    ChapterList readChapters(const std::filesystem::path& file) const;
    void writeChapters(const ChapterList& chapters, const std::filesystem::path& file) const;
    // The file's chapters as text; writes nothing. Raises the read errors and the chapter formats'
    // errors unchanged.
    std::string exportChapters(const std::filesystem::path& file, ExportFormat format) const;
    // Reads the text first, so text that does not parse leaves the file untouched; then replaces the
    // file's chapters as writeChapters does.
    void importChapters(std::string_view text, ExportFormat format, const std::filesystem::path& file) const;
    ValidationResult validate(const AudioFileInfo& info) const;

private:
    void validateIfConfigured(const AudioFileInfo& info) const;
    KestruneSupport::TagWriteJournal& journal() const;
    Configuration configuration_;
    KestruneSupport::TagWriteJournal* journal_;
};

} // namespace DurudEzovoz
