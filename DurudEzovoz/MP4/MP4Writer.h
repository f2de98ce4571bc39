#pragma once

#include <filesystem>
#include <optional>

#include "DurudEzovoz/MP4/MP4Atom.h"
#include "DurudEzovoz/Model/AudioFileInfo.h"

namespace KestruneSupport {
class TagWriteJournal;
}

namespace DurudEzovoz {

// Writes the metadata and chapters of an M4A/M4B file. A movie box that fits the room of the old
// one (the box and the padding after it) is written over it through a write journal, so a write
// that dies is rolled back; every other write builds the new file beside the old one and renames it
// over, leaving room after the movie box for the next write. On any failure the old file stays.
class MP4Writer {
public:
    struct FileLayout {
        MP4Atom moov;
        MP4Atom mdat;
        MP4Atom ftyp;
        bool moovBeforeMdat = false;
    };

    // Room left after the movie box of a rebuilt file, so that the next write fits in place.
    static constexpr std::uint64_t kPaddingAfterMovie = 2048;

    // Rebuilds the file. Throws StreamingError, MP4Error (writeFailed for layouts it cannot rewrite
    // safely), BinaryReaderError.
    void write(const AudioFileInfo& info, const std::filesystem::path& file) const;
    // As `write`, but with a journal a movie box that fits is written in place through it.
    void modify(const AudioFileInfo& info, const std::filesystem::path& file,
                KestruneSupport::TagWriteJournal* journal) const;
    // The movie box `modify` would write and the room it takes: the old movie box and the padding
    // boxes right after it (the padding other taggers leave inside the user data and metadata boxes
    // joins that room). A movie box that fits fills the room exactly, so that a caller may write it
    // in place and nothing else in the file moves; a larger one is followed by kPaddingAfterMovie of
    // padding, its chunk offsets following the media data where that lies after it. None where only
    // a rebuild of the whole file will do: chapter or picture tracks to write (their samples go into
    // media data of their own), a second media data box, a track reading outside the media data,
    // or a layout `write` refuses.
    struct Plan {
        Bytes movie;
        std::uint64_t offset = 0;
        std::uint64_t replaces = 0;
        bool fits() const { return movie.size() == replaces; }
    };
    std::optional<Plan> planModify(const AudioFileInfo& info, const std::filesystem::path& file) const;
    // Removes every metadata item and keeps the chapters.
    void stripMetadata(const std::filesystem::path& file) const;

    static FileLayout analyzeLayout(const std::vector<MP4Atom>& atoms);
};

} // namespace DurudEzovoz
