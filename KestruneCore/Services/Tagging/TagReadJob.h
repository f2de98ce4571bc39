#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Models/FileFingerprint.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Tagging/TagWriteModel.h"
#include "KestruneSupport/EventChannel.h"

namespace KestruneCore {

class TagWritingService;

// One listed track's file as a review found it.
struct TagReadOutcome {
    Track track;
    // Something is at the track's path (a dangling link counts).
    bool present = false;
    // The file's identity; none when it is gone or is no regular file.
    std::optional<FileFingerprint> file;
    // Of a format whose tags are written (MP3, M4A, M4B, FLAC).
    bool taggable = false;
    // The file's own tags; none when they were not read (no service, not taggable) or could not be.
    std::optional<ReadTags> tags;
    // Why the tags could not be read.
    std::optional<std::string> failure;
};
using TagReadChannel = KestruneSupport::EventChannel<TagReadOutcome>;

// Reads the tags of the listed tracks' files before a bulk review (tag writing, renaming), one file
// after the other on a thread of the job's own, and sends one outcome per track in list order; the
// channel finishes after the last. Cancelling the channel stops the job before its next file. The
// service (none: nothing is read, only the files are looked at) must outlive the job.
class TagReadJob {
public:
    static std::shared_ptr<TagReadChannel> start(std::vector<Track> tracks, const TagWritingService* service);
    static bool isTaggable(const std::string& path);
};

} // namespace KestruneCore
