/*
 * Looks at each track's file in turn on a background thread and sends what it finds through a
 * channel. Each outcome is built in stages, from presence to identity to tags, and stops at the
 * first stage that does not apply.
 */
#include "KestruneCore/Services/Tagging/TagReadJob.h"

#include <cctype>
#include <filesystem>
#include <thread>

#include "KestruneCore/Services/Tagging/TagWritingService.h"

namespace KestruneCore {

namespace {

TagReadOutcome readOne(Track track, const TagWritingService* service) {
    TagReadOutcome outcome;
    // Copied out first, because the next line moves the track away.
    const std::string path = track.fingerprint.absolutePath;
    outcome.track = std::move(track);
    std::error_code ec;
    // symlink_status does not follow a link, which is why a dangling one counts as present.
    outcome.present = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    if (!outcome.present)
        return outcome;
    outcome.file = FileFingerprint::read(path);
    outcome.taggable = TagReadJob::isTaggable(path);
    if (!service || !outcome.taggable)
        return outcome;
    // A failed read becomes part of the outcome, so one bad file does not end the job.
    try {
        outcome.tags = service->read(path);
    } catch (const std::exception& e) {
        outcome.failure = e.what();
    }
    return outcome;
}

} // namespace

bool TagReadJob::isTaggable(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".mp3" || ext == ".m4a" || ext == ".m4b" || ext == ".flac";
}

std::shared_ptr<TagReadChannel> TagReadJob::start(std::vector<Track> tracks,
                                                  const TagWritingService* service) {
    auto channel = std::make_shared<TagReadChannel>();
    // Detached: the channel's owner cancels it and never waits for a read stuck on a hung mount.
    std::thread([channel, tracks = std::move(tracks), service]() mutable {
        for (Track& track : tracks) {
            // Checked between files only; a read under way runs to its end.
            if (channel->isCancelled())
                break;
            channel->send(readOne(std::move(track), service));
        }
        channel->finish();
    }).detach();
    return channel;
}

} // namespace KestruneCore
