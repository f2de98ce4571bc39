/*
 * Turns groups, collisions and tracks into the short texts of the duplicates list. The functions
 * keep no state and look tracks up in the map passed to them. Optional values a track lacks are
 * left out, and a finding that cannot be named from a track gets a general name. Headlines share
 * one naming helper, and the detail texts share one joining helper.
 */
#include "App/Duplicates/DuplicateRows.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "App/Shared/Formatters.h"

using namespace KestruneCore;

namespace {

// The separator is added only once something has been written, so a single part stands bare and an
// empty list gives an empty text.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty())
            out += " \u00B7 ";
        out += p;
    }
    return out;
}

// "Artist — Title", the title alone, or the file's name.
std::string taggedName(const Track& t) {
    // The title decides: an artist without a title is not used, and the file name stands in.
    if (t.tags.title) {
        if (t.tags.artist)
            return *t.tags.artist + " \u2014 " + *t.tags.title;
        return *t.tags.title;
    }
    return DuplicateFileRow::fileName(t);
}

} // namespace

std::string
AcousticGroupRow::canonicalName(const AcousticGroup&, const std::optional<KestruneSupport::UUID>& winner,
                                const std::unordered_map<KestruneSupport::UUID, Track>& tracksByID) {
    // The general name covers two cases: no winner is given, or its id is not in the map.
    if (!winner)
        return "Group";
    auto it = tracksByID.find(*winner);
    if (it == tracksByID.end())
        return "Group";
    return taggedName(it->second);
}

std::string NameCollisionRow::title(const NameCollision& collision,
                                    const std::unordered_map<KestruneSupport::UUID, Track>& tracksByID) {
    // The first listed track found in the map names the collision; ids missing from the map are
    // passed over.
    for (const KestruneSupport::UUID& id : collision.trackIDs)
        if (auto it = tracksByID.find(id); it != tracksByID.end())
            return taggedName(it->second);
    return "Same artist and title";
}

std::string NameCollisionRow::sizeLine(std::size_t files) {
    return fmt::format("{} {}", files, files == 1 ? "file" : "files");
}

std::int64_t
AcousticGroupRow::potentialSavings(const AcousticGroup& group,
                                   const std::optional<KestruneSupport::UUID>& winner,
                                   const std::unordered_map<KestruneSupport::UUID, Track>& tracksByID) {
    // Adds up what is freed if only the winner stays: sizes 30, 10 and 8 with the 30 winning give
    // 18. Without a winner nothing is skipped and the sum is 48. Ids not in the map add nothing.
    std::int64_t sum = 0;
    for (const KestruneSupport::UUID& id : group.trackIDs) {
        if (winner && id == *winner)
            continue;
        if (auto it = tracksByID.find(id); it != tracksByID.end())
            sum += it->second.fingerprint.size;
    }
    return sum;
}

std::string AcousticGroupRow::matchText(double averageSimilarity) {
    // Expects a fraction and rounds to a whole percentage: 0.974 reads 97%, and 0.996 already
    // reads 100%.
    return fmt::format("{:.0f}% match", averageSimilarity * 100);
}

std::string AcousticGroupRow::sizeLine(std::size_t files, std::int64_t savings) {
    return fmt::format("{} files \u00B7 {} recoverable", files, Formatters::fileSize(savings));
}

const char* NameCollisionRow::kNote =
    "These files share the same artist + title but contain different audio. Listen before deciding \u2014 "
    "could be different versions, a mislabel, or a re-recording. Nothing is pre-selected; check a file only "
    "after you've decided to move or trash it.";

std::string NameCollisionRow::note(std::size_t selected, std::size_t files) {
    // The fixed text says that nothing is pre-selected, so it serves only while no file is ticked.
    // Otherwise the counts go in: 1 and 3 read "1 of these 3 files is selected".
    if (selected == 0)
        return kNote;
    const std::string are = selected == 1 ? "is" : "are";
    return fmt::format(
        "These files share the same artist + title but contain different audio. Listen before "
        "deciding \u2014 could be different versions, a mislabel, or a re-recording. {} of these {} files "
        "{} selected, as copies in their acoustic groups or by you; uncheck any you want to keep.",
        selected, files, are);
}

std::string NameCollisionRow::detailText(const Track& track) {
    std::vector<std::string> parts;
    if (track.codec)
        parts.push_back(displayName(*track.codec));
    if (track.declaredBitrateKbps)
        parts.push_back(fmt::format("{} kbps", *track.declaredBitrateKbps));
    if (track.duration)
        parts.push_back(Formatters::duration(track.duration));
    return joined(parts);
}

std::string DuplicateFileRow::detailLine(const Track& track) {
    std::vector<std::string> parts;
    if (track.codec)
        parts.push_back(displayName(*track.codec));
    if (track.declaredBitrateKbps)
        parts.push_back(fmt::format("{} kbps", *track.declaredBitrateKbps));
    if (track.sampleRate)
        parts.push_back(fmt::format("{} kHz", *track.sampleRate / 1000));
    // Bit depth is given for lossless codecs only, even if the track of a lossy file carries a
    // value.
    if (track.codec && isLossless(*track.codec) && track.bitDepth)
        parts.push_back(fmt::format("{}-bit", *track.bitDepth));
    if (track.transcodeSuspected)
        parts.push_back("\u26A0 transcode");
    // Added without a test, so the line still has the size when the other values are unknown.
    parts.push_back(Formatters::fileSize(track.fingerprint.size));
    return joined(parts);
}

std::string DuplicateFileRow::fileName(const Track& track) {
    return track.url().filename().string();
}

std::string DuplicateFileRow::folderPath(const Track& track) {
    return track.url().parent_path().string();
}

std::string DuplicateFileRow::scoreText(double total) {
    // Rounded to one decimal: 87.26 reads 87.3.
    return fmt::format("{:.1f}", total);
}
