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

namespace DurudEzovoz {

// The single entry point of the tag codec. Stateless apart from its configuration; every call
// opens and closes the file it is given. Failures are DurudEzovozError naming the file.
class DurudEzovozEngine {
public:
    explicit DurudEzovozEngine(Configuration configuration = Configuration::defaultConfiguration())
        : configuration_(configuration) {}

    const Configuration& configuration() const { return configuration_; }

    AudioFormat detectFormat(const std::filesystem::path& file) const;
    AudioFileInfo read(const std::filesystem::path& file) const;
    void write(const AudioFileInfo& info, const std::filesystem::path& file) const;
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
    Configuration configuration_;
};

} // namespace DurudEzovoz
