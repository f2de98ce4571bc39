/*
 * Checks how proposed tag values are compared with those a file holds, field by field and under
 * each safety preset. A field is unchanged when nothing is proposed and filling when the file has
 * no value for it; when both exist, the policy makes it overwriting or skipped. A table of
 * expected kinds drives the main test, which also decides finished diffs again under other
 * presets. The remaining tests cover an empty request and a tempo that is not a number.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Services/Tagging/TagDiff.h"

using namespace KestruneCore;

namespace {

using K = TagChangeKind;

Track trackAt(const std::string& path) {
    Track t;
    t.id = KestruneSupport::UUID::random();
    t.fingerprint.absolutePath = path;
    return t;
}

TEST(TagDiff, KindsPerPresetOfEveryField) {
    // The file holds a title, a tempo and a loudness; the request proposes title, tempo, loudness,
    // key, grade and the transcode flag (false is a value).
    ReadTags file;
    file.title = "Same";
    file.bpm = 120;
    file.customFields = {{"LUFS_INTEGRATED", "-7.00"}};
    // The loudness is so far only text among the custom fields. This call turns it into a value
    // the file holds; without it the lufsIntegrated row would come out as filling under each
    // preset.
    file.takeAnalysisValuesFromCustomFields();
    const TagWriteRequest request{.title = "Same",
                                  .bpm = 127.5,
                                  .camelotKey = "8A",
                                  .musicalKey = "A minor",
                                  .lufsIntegrated = -8.46,
                                  .qualityGrade = "B",
                                  .transcodeSuspected = false};
    // The space in the path shows that the diff carries the path as it is, without percent
    // escapes.
    const Track track = trackAt("/m/a b.flac");

    struct Row {
        TagField field;
        K conservative, recommended, aggressive;
    };
    // Presence decides and not equality: the title is "Same" on both sides, yet it counts as
    // skipped or overwriting and not as unchanged.
    const Row rows[] = {
        {TagField::title, K::skipped, K::skipped, K::overwriting},
        {TagField::artist, K::unchanged, K::unchanged, K::unchanged},
        {TagField::bpm, K::skipped, K::overwriting, K::overwriting},
        {TagField::camelotKey, K::filling, K::filling, K::filling},
        {TagField::musicalKey, K::filling, K::filling, K::filling},
        {TagField::lufsIntegrated, K::skipped, K::overwriting, K::overwriting},
        {TagField::truePeakDB, K::unchanged, K::unchanged, K::unchanged},
        {TagField::qualityGrade, K::filling, K::filling, K::filling},
        {TagField::transcodeSuspected, K::filling, K::filling, K::filling},
    };
    for (SafetyPreset preset : kAllSafetyPresets) {
        const TagDiff d = TagDiffComputer::diff(track, file, request, toPolicySet(preset));
        EXPECT_EQ(d.id, track.id);
        EXPECT_EQ(d.trackID, track.id);
        EXPECT_EQ(d.fileURL, "/m/a b.flac");
        for (const Row& r : rows) {
            const K expected = preset == SafetyPreset::conservative  ? r.conservative
                               : preset == SafetyPreset::recommended ? r.recommended
                                                                     : r.aggressive;
            EXPECT_EQ(d.kind(r.field), expected) << toString(preset) << " " << tagFieldName(r.field);
        }
        EXPECT_TRUE(d.hasAnyWrite());
        // The conservative preset still writes, since it fills the empty key and grade fields, but
        // it replaces no value the file holds.
        EXPECT_EQ(d.hasOverwrite(), preset != SafetyPreset::conservative);
        // Re-deciding under another preset gives what a fresh diff gives.
        for (SafetyPreset other : kAllSafetyPresets)
            EXPECT_EQ(TagDiffComputer::reapplyPolicy(d, toPolicySet(other)),
                      TagDiffComputer::diff(track, file, request, toPolicySet(other)));
    }
}

TEST(TagDiff, EmptyRequestChangesNothing) {
    // The file holds a title and the request proposes none, which must read as unchanged and not
    // as skipped.
    const TagDiff d = TagDiffComputer::diff(trackAt("/a.mp3"), ReadTags{.title = "x"}, TagWriteRequest{},
                                            TagFieldPolicySet::djDefaults());
    TagDiff::forEachChange(
        d, [](TagField f, const auto& c) { EXPECT_EQ(c.kind(), K::unchanged) << tagFieldName(f); });
    EXPECT_FALSE(d.hasAnyWrite());
    EXPECT_FALSE(d.hasOverwrite());
}

TEST(TagDiff, ANonFiniteTempoIsNotProposed) {
    const TagDiff d = TagDiffComputer::diff(trackAt("/a.mp3"), {}, TagWriteRequest{.bpm = std::nan("")},
                                            TagFieldPolicySet::djDefaults());
    // The result equals a default-built change, so the NaN is dropped before any policy sees it
    // and does not linger as a proposed value.
    EXPECT_EQ(d.bpm, TagDiff::Change<double>{});
    EXPECT_FALSE(d.hasAnyWrite());
}

} // namespace
