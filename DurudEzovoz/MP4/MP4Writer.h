#pragma once

#include <filesystem>

#include "DurudEzovoz/MP4/MP4Atom.h"
#include "DurudEzovoz/Model/AudioFileInfo.h"

namespace DurudEzovoz {

// Rewrites an M4A/M4B file with new metadata and chapters. The new file is written beside the old
// one and renamed over it; on any failure the old file stays untouched.
class MP4Writer {
public:
    struct FileLayout {
        MP4Atom moov;
        MP4Atom mdat;
        MP4Atom ftyp;
        bool moovBeforeMdat = false;
    };

    // Throws StreamingError, MP4Error (writeFailed for layouts it cannot rewrite safely), BinaryReaderError.
    void write(const AudioFileInfo& info, const std::filesystem::path& file) const;
    // Removes every metadata item and keeps the chapters.
    void stripMetadata(const std::filesystem::path& file) const;

    static FileLayout analyzeLayout(const std::vector<MP4Atom>& atoms);
};

} // namespace DurudEzovoz
