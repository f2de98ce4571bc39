/*
 * Checks how a review of proposed tag changes narrows its list and decides what gets written. A
 * fixture builds four items with differing grades and existing tags; the tests hand a copy to the
 * model, switch filters, ticks and safety preset, and compare the names shown, the count and the
 * write requests. The long test runs on one model throughout, so each step starts from the filters
 * and ticks the steps before it left.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Services/Tagging/Bulk/TagsBulkReview.h"

using namespace KestruneCore;
using Model = TagsBulkReview;
namespace fs = std::filesystem;

namespace {

// Four tracks: "fill" writes only into empty fields; "over" holds a tempo that the request would
// overwrite; "none" proposes nothing; "ungraded" has no grade.
struct Fixture {
    std::vector<Model::Item> items;
    // Items are added in the order fill, over, none, ungraded, and the tests rely on it when they
    // index the list or compare names.
    KestruneSupport::UUID fill, over, none, ungraded;

    Fixture() {
        const auto add = [&](const char* name, std::optional<QualityGrade> grade, const ReadTags& file,
                             bool proposes) {
            Track t;
            t.id = KestruneSupport::UUID::random();
            t.fingerprint.absolutePath = std::string("/m/") + name + ".flac";
            t.grade = grade;
            if (proposes)
                t.bpm = 128;
            // The diff is computed here under the recommended preset, the same one the tests give
            // the model.
            Model::Item item = Model::Item::forTrack(t, name, file, SafetyPreset::recommended);
            if (!proposes) // no value at all, not even the transcode flag
                item = Model::Item{t.id, t.url(), name, item.qualityGrade, TagDiff(t.id, t.url()), {}, true};
            items.push_back(item);
            return t.id;
        };
        ReadTags withTempo;
        withTempo.bpm = 120;
        fill = add("fill", QualityGrade::excellent, {}, true);
        over = add("over", QualityGrade::good, withTempo, true);
        none = add("none", QualityGrade::good, {}, false);
        ungraded = add("ungraded", std::nullopt, {}, true);
    }
};

std::vector<std::string> names(const std::vector<const Model::Item*>& items) {
    std::vector<std::string> out;
    for (const auto* i : items)
        out.push_back(i->displayName);
    return out;
}

TEST(TagsBulkReview, FiltersPresetsAndWhatIsWritten) {
    Fixture f;
    Model model(f.items, SafetyPreset::recommended);
    std::vector<Model::Property> heard;
    model.addObserver([&](Model::Property p) { heard.push_back(p); });

    struct Case {
        bool changesOnly, fillOnly, gradeAB;
        std::vector<std::string> visible;
        int count;
    };
    const Case cases[] = {
        {false, false, false, {"fill", "over", "none", "ungraded"}, 3}, // "none" writes nothing: not counted
        {true, false, false, {"fill", "over", "ungraded"}, 3},
        {false, true, false, {"fill", "none", "ungraded"}, 2},
        {false, false, true, {"fill", "over", "none"}, 2},
        {true, true, true, {"fill"}, 1},
    };
    // Each row sets all three filters, so no row depends on the one before. The last row leaves
    // all three on, and the steps after the loop start from there.
    for (const auto& c : cases) {
        model.setFilterChangesOnly(c.changesOnly);
        model.setFilterFillOnly(c.fillOnly);
        model.setFilterGradeAB(c.gradeAB);
        EXPECT_EQ(names(model.visibleItems()), c.visible);
        EXPECT_EQ(model.selectedVisibleCount(), c.count);
        // The count shown and the number of requests must agree. With the grade filter alone,
        // three items show but both numbers are 2, because "none" has nothing to write.
        EXPECT_EQ(static_cast<int>(model.requestsForSelected().size()), c.count);
    }

    // Ticked but hidden items are neither counted nor written; clearing the filter brings them back.
    model.setFilterGradeAB(true);
    // "ungraded" is hidden by the grade filter at this point, yet the count stays 0 once it shows
    // again: unticking reaches hidden items too.
    model.deselectAll();
    model.setFilterGradeAB(false);
    EXPECT_EQ(model.selectedVisibleCount(), 0);
    model.selectAll();
    model.setIncluded(f.fill, false);
    model.setFilterChangesOnly(false);
    model.setFilterFillOnly(false);
    // "fill" is unticked and "none" has nothing to write, which leaves "over" and "ungraded", in
    // list order.
    const auto requests = model.requestsForSelected();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].first, "/m/over.flac");
    EXPECT_EQ(requests[0].second.bpm, 128); // the request itself, unchanged

    // Conservative skips the tempo the file holds; aggressive overwrites it.
    model.setSafetyPreset(SafetyPreset::conservative);
    EXPECT_EQ(model.items()[1].diff.bpm.kind(), TagChangeKind::skipped);
    EXPECT_EQ(model.items()[1].diff.transcodeSuspected.kind(), TagChangeKind::filling);
    model.setFilterFillOnly(true);
    // A skipped tempo overwrites nothing, so "over" now passes the fill-only filter; under the
    // aggressive preset it drops out again.
    EXPECT_EQ(names(model.visibleItems()), (std::vector<std::string>{"fill", "over", "none", "ungraded"}));
    model.setSafetyPreset(SafetyPreset::aggressive);
    EXPECT_EQ(model.items()[1].diff.bpm.kind(), TagChangeKind::overwriting);
    EXPECT_EQ(names(model.visibleItems()), (std::vector<std::string>{"fill", "none", "ungraded"}));
    EXPECT_EQ(model.safetyPreset(), SafetyPreset::aggressive);

    EXPECT_EQ(std::count(heard.begin(), heard.end(), Model::Property::safetyPreset), 2);
    // Five calls change items after the observer is added: deselectAll, selectAll, setIncluded and
    // the two preset changes. Further notices are allowed.
    EXPECT_GE(std::count(heard.begin(), heard.end(), Model::Property::items), 5);
}

TEST(TagsBulkReview, AnEmptyReview) {
    Model model({}, SafetyPreset::recommended);
    EXPECT_TRUE(model.visibleItems().empty());
    EXPECT_EQ(model.selectedVisibleCount(), 0);
    EXPECT_TRUE(model.requestsForSelected().empty());
}

TEST(TagsBulkReview, AGradeInLowerCaseIsNotAnAOrB) {
    Fixture f;
    // The grade match is case-sensitive: "fill" passed as an excellent track but drops out with
    // "a", just as "ungraded" does with no grade.
    f.items[0].qualityGrade = "a";
    Model model(f.items, SafetyPreset::recommended);
    model.setFilterGradeAB(true);
    EXPECT_EQ(names(model.visibleItems()), (std::vector<std::string>{"over", "none"}));
}

} // namespace
