#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Tagging/TagFieldPolicy.h"
#include "KestruneCore/Services/Tagging/TagWriteModel.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// unchanged: nothing proposed; skipped: proposed but not written; filling: written into an empty
// field; overwriting: written over a value the file holds (even an equal one).
enum class TagChangeKind { unchanged, filling, overwriting, skipped };

// The preview of one tag write: per field what the file holds, what the write proposes and
// whether the write touches the field under the chosen policies.
struct TagDiff {
    using Kind = TagChangeKind;

    template <class T> struct Change {
        std::optional<T> existing;
        std::optional<T> proposed;
        bool willWrite = false;

        Kind kind() const {
            if (!proposed)
                return Kind::unchanged;
            if (!willWrite)
                return Kind::skipped;
            return existing ? Kind::overwriting : Kind::filling;
        }
        bool operator==(const Change&) const = default;
    };
    TagDiff(const KestruneSupport::UUID& trackID, std::filesystem::path fileURL)
        : id(trackID), trackID(trackID), fileURL(std::move(fileURL)) {}

    KestruneSupport::UUID id;
    KestruneSupport::UUID trackID;
    std::filesystem::path fileURL;
    Change<std::string> title;
    Change<std::string> artist;
    Change<std::string> album;
    Change<std::int64_t> year;
    Change<std::string> genre;
    Change<double> bpm;
    Change<std::string> camelotKey;
    Change<std::string> musicalKey;
    Change<double> lufsIntegrated;
    Change<double> truePeakDB;
    Change<std::string> qualityGrade;
    Change<bool> transcodeSuspected;

    bool hasAnyWrite() const;
    bool hasOverwrite() const;
    // The kind of one field's change, whatever its value type.
    Kind kind(TagField field) const;
    bool willWrite(TagField field) const;

    // Calls f(field, change) for the twelve changes in request order.
    template <class Self, class F> static void forEachChange(Self& diff, F&& f) {
        f(TagField::title, diff.title);
        f(TagField::artist, diff.artist);
        f(TagField::album, diff.album);
        f(TagField::year, diff.year);
        f(TagField::genre, diff.genre);
        f(TagField::bpm, diff.bpm);
        f(TagField::camelotKey, diff.camelotKey);
        f(TagField::musicalKey, diff.musicalKey);
        f(TagField::lufsIntegrated, diff.lufsIntegrated);
        f(TagField::truePeakDB, diff.truePeakDB);
        f(TagField::qualityGrade, diff.qualityGrade);
        f(TagField::transcodeSuspected, diff.transcodeSuspected);
    }

    bool operator==(const TagDiff&) const = default;
};

namespace TagDiffComputer {

// The diff of writing `request` into the track's file, which holds `existingTags`. The analysis
// fields compare against the values the file already holds in its custom fields, so a preset that
// protects them shows them as skipped.
TagDiff diff(const Track& track, const ReadTags& existingTags, const TagWriteRequest& request,
             const TagFieldPolicySet& policy);

// The same diff with every `willWrite` decided again under another policy set.
TagDiff reapplyPolicy(const TagDiff& diff, const TagFieldPolicySet& policy);

} // namespace TagDiffComputer

} // namespace KestruneCore
