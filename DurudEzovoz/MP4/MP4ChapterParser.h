#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "DurudEzovoz/MP4/MP4Atom.h"
#include "DurudEzovoz/Model/Chapter.h"
#include "DurudEzovoz/Streaming/FileReader.h"

namespace DurudEzovoz {

// Chapters of an MP4 file: the QuickTime chapter text track (with its picture track) first, the Nero
// "chpl" list when the text track yields nothing. Throws the reader's StreamingError and
// BinaryReaderError::invalidEncoding for undecodable titles.
class MP4ChapterParser {
public:
    ChapterList parseChapters(const std::vector<MP4Atom>& atoms, const FileReader& reader) const;

    // Track IDs listed in the "tref"/"chap" boxes of the sound tracks.
    static std::set<std::uint32_t> findChapTrackIDs(const MP4Atom& moov, const FileReader& reader);
    static std::optional<std::string> readHandlerType(const MP4Atom& trak, const FileReader& reader);
    static std::optional<std::uint32_t> readTrackIDFromTkhd(const MP4Atom& trak, const FileReader& reader);
    // Leading empty edit of a track, in the track's media time scale (0 without one).
    static std::uint64_t readLeadingEmptyEdit(const MP4Atom& trak, std::uint32_t movieTimescale,
                                              std::uint32_t mediaTimescale, const FileReader& reader);
    static std::uint32_t readMovieTimescale(const MP4Atom& moov, const FileReader& reader);

private:
    std::optional<ChapterList> parseQuickTimeChapters(const MP4Atom& moov, const FileReader& reader) const;
    std::optional<ChapterList> parseNeroChapters(const MP4Atom& moov, const FileReader& reader) const;
};

} // namespace DurudEzovoz
