/*
 * Sets a file's present tags against those a request proposes and decides field by field what
 * would be written. The diff pairs the two values first and leaves the write flags to
 * reapplyPolicy, so that another policy can be applied to the same pairs later. The queries on
 * TagDiff walk the changes and fold them into one answer.
 */
#include "KestruneCore/Services/Tagging/TagDiff.h"

namespace KestruneCore {

namespace {

// Drops a value that the request carries but does not propose.
template <class T> std::optional<T> only(bool present, const std::optional<T>& value) {
    return present ? value : std::nullopt;
}

} // namespace

bool TagDiff::hasAnyWrite() const {
    bool any = false;
    forEachChange(*this, [&](TagField, const auto& c) { any = any || c.willWrite; });
    return any;
}

// Filling an empty field is no overwrite: the change must have an old value, a new one and the
// flag to write.
bool TagDiff::hasOverwrite() const {
    bool any = false;
    forEachChange(*this,
                  [&](TagField, const auto& c) { any = any || (c.proposed && c.willWrite && c.existing); });
    return any;
}

TagDiff::Kind TagDiff::kind(TagField field) const {
    // Stays the answer when the walk does not meet the field.
    Kind out = Kind::unchanged;
    forEachChange(*this, [&](TagField f, const auto& c) {
        if (f == field)
            out = c.kind();
    });
    return out;
}

bool TagDiff::willWrite(TagField field) const {
    bool out = false;
    forEachChange(*this, [&](TagField f, const auto& c) {
        if (f == field)
            out = c.willWrite;
    });
    return out;
}

namespace TagDiffComputer {

TagDiff diff(const Track& track, const ReadTags& e, const TagWriteRequest& r,
             const TagFieldPolicySet& policy) {
    TagDiff d(track.id, track.url());
    const auto p = [&](TagField f) { return r.proposes(f); };
    // The false flags last only until reapplyPolicy decides them at the end.
    d.title = {e.title, only(p(TagField::title), r.title), false};
    d.artist = {e.artist, only(p(TagField::artist), r.artist), false};
    d.album = {e.album, only(p(TagField::album), r.album), false};
    d.year = {e.year, only(p(TagField::year), r.year), false};
    d.genre = {e.genre, only(p(TagField::genre), r.genre), false};
    d.bpm = {e.bpm, only(p(TagField::bpm), r.bpm), false};
    d.camelotKey = {e.camelotKey, only(p(TagField::camelotKey), r.camelotKey), false};
    d.musicalKey = {e.musicalKey, only(p(TagField::musicalKey), r.musicalKey), false};
    d.lufsIntegrated = {e.lufsIntegrated, only(p(TagField::lufsIntegrated), r.lufsIntegrated), false};
    d.truePeakDB = {e.truePeakDB, only(p(TagField::truePeakDB), r.truePeakDB), false};
    d.qualityGrade = {e.qualityGrade, only(p(TagField::qualityGrade), r.qualityGrade), false};
    d.transcodeSuspected = {e.transcodeSuspected, only(p(TagField::transcodeSuspected), r.transcodeSuspected),
                            false};
    return reapplyPolicy(d, policy);
}

TagDiff reapplyPolicy(const TagDiff& diff, const TagFieldPolicySet& policy) {
    TagDiff out = diff;
    // The old flag plays no part, so policies can be applied one after another without adding up.
    TagDiff::forEachChange(
        out, [&](TagField f, auto& c) { c.willWrite = shouldWrite(policy[f], c.proposed, c.existing); });
    return out;
}

} // namespace TagDiffComputer

} // namespace KestruneCore
