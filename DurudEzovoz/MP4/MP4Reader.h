#pragma once

#include <filesystem>
#include <vector>

#include "DurudEzovoz/MP4/MP4Atom.h"
#include "DurudEzovoz/Model/AudioFileInfo.h"

namespace DurudEzovoz {

// Reads an M4A/M4B file's metadata, chapters and duration after checking its brand.
class MP4Reader {
public:
    // Throws StreamingError, MP4Error, BinaryReaderError.
    AudioFileInfo read(const std::filesystem::path& file) const;
    std::vector<MP4Atom> readAtoms(const std::filesystem::path& file) const;

    // Brand check on a parsed tree ("M4A ", "M4B ", "mp41", "mp42", "isom", "iso2", "aax ").
    static void checkFileType(const std::vector<MP4Atom>& atoms, const FileReader& reader);
};

} // namespace DurudEzovoz
