#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace KestruneCore {

// What a user reads about tag reading and writing, in plain words. The errors' own texts name
// cases, paths and hashes: those belong in the debug log, never on screen.
namespace TagErrorText {

// The name users know a format by, from its extension without the dot: "Ogg", "WAV", "AIFF".
std::string formatName(std::string_view extension);

// "Tags of Ogg files are not written."
std::string notWritten(std::string_view extension);

// A failed read or write of one file, said plainly (any exception, not only TagWriterError).
std::string describe(const std::exception& error);
std::string describe(const std::exception_ptr& error);

// The review's note on the files whose tags are never written, by their paths:
// "3 files skipped: tags of Ogg and WAV files are not written"; empty for no files.
std::string skippedFiles(const std::vector<std::filesystem::path>& files);

} // namespace TagErrorText

} // namespace KestruneCore
