/*
 * Checks how rename plans are made from tags and files, and how the review model on top of them
 * reacts to edits. The planner cases build real files in a temporary folder, hand a batch to the
 * planner and compare each returned status and target path, since a verdict depends on what is on
 * disk as well as on the other entries. One case needs a mount that can be turned read-only and is
 * skipped where that can't be had. The last case drives the review model through a fixed series of
 * calls, each starting from the state the one before left.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Services/Renaming/RenameBulkReview.h"
#include "KestruneCore/Services/Renaming/RenamePlanner.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/Unicode.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
namespace fs = std::filesystem;
using Kind = RenamePlanStatus::Kind;

namespace {

// Writes a one-byte file at the path and returns an input with a random id. With create false
// neither the file nor its folder is made, which is how a vanished track is staged.
RenamePlanner::Input input(const fs::path& path, std::optional<std::string> title, bool create = true) {
    if (create) {
        fs::create_directories(path.parent_path());
        KestruneSupport::writeFileAtomically(path, std::string("x"));
    }
    RenamePlanner::Input in;
    in.track.id = KestruneSupport::UUID::random();
    in.track.fingerprint.absolutePath = path.string();
    in.tags.title = std::move(title);
    return in;
}

// The template is the title alone, so a test picks the wanted file name just by choosing the
// title.
std::vector<RenamePlan> plan(const std::vector<RenamePlanner::Input>& inputs) {
    return RenamePlanner::plan(inputs, FilenameTemplate{"{title}"});
}

TEST(RenamePlanner, JudgesEveryPlanAgainstTheDiskAndTheWholeBatch) {
    VelmoraTest::TempDir dir;
    EXPECT_TRUE(plan({}).empty());

    // Same name in two folders: both rename.
    auto a = input(dir / "one" / "a.mp3", "Same");
    auto b = input(dir / "two" / "b.mp3", "Same");
    auto plans = plan({a, b});
    EXPECT_EQ(plans[0].status.kind, Kind::willRename);
    EXPECT_EQ(plans[1].status.kind, Kind::willRename);
    // The template yields only "Same"; the extension comes from the old file name.
    EXPECT_EQ(plans[0].newURL, dir / "one" / "Same.mp3");
    EXPECT_EQ(plans[0].id, a.track.id);

    // Names equal up to letter case in one folder: later ones collide with the first.
    auto c1 = input(dir / "c" / "1.mp3", "Name");
    auto c2 = input(dir / "c" / "2.mp3", "NAME");
    auto c3 = input(dir / "c" / "3.mp3", "name");
    plans = plan({c1, c2, c3});
    EXPECT_EQ(plans[0].status.kind, Kind::willRename);
    EXPECT_EQ(plans[1].status, RenamePlanStatus::batchCollision(c1.track.id));
    EXPECT_EQ(plans[2].status, RenamePlanStatus::batchCollision(c1.track.id));

    // A takes B's current name while B keeps it.
    auto ta = input(dir / "d" / "A.mp3", "B");
    auto tb = input(dir / "d" / "B.mp3", "B");
    // Order decides the verdict. With ta first, B.mp3 is merely a file on disk that nobody gives
    // up, hence a conflict; with tb first, tb has already claimed that name in the batch, hence a
    // batch collision carrying its id.
    plans = plan({ta, tb});
    EXPECT_EQ(plans[0].status, RenamePlanStatus::conflict(dir / "d" / "B.mp3"));
    EXPECT_EQ(plans[1].status.kind, Kind::noop);
    plans = plan({tb, ta});
    EXPECT_EQ(plans[0].status.kind, Kind::noop);
    EXPECT_EQ(plans[1].status, RenamePlanStatus::batchCollision(tb.track.id));

    // Letter case only: the file's own new spelling; but beside another file of that spelling, a conflict.
    auto lower = input(dir / "e" / "song.mp3", "Song");
    EXPECT_EQ(plan({lower})[0].status.kind, Kind::willRename);
    // This has to create a second file next to song.mp3, so the test relies on a file system that
    // tells letter case apart.
    KestruneSupport::writeFileAtomically(dir / "e" / "Song.mp3", std::string("other"));
    EXPECT_EQ(plan({lower})[0].status, RenamePlanStatus::conflict(dir / "e" / "Song.mp3"));

    // NFC and NFD spellings are two names.
    auto nfd =
        input(dir / "f" / KestruneSupport::toNFD("Caf\u00e9.mp3"), KestruneSupport::toNFD("Caf\u00e9"));
    // File name and title are both decomposed, yet the planned name is composed, so the bytes
    // differ and a rename is due although both look the same.
    auto nfdPlan = plan({nfd})[0];
    EXPECT_EQ(nfdPlan.status.kind, Kind::willRename);
    EXPECT_EQ(nfdPlan.newURL.filename().string(), "Caf\u00e9.mp3");

    // The title equals the current name, so a missing file is reported ahead of a no-op.
    auto missing = input(dir / "g" / "gone.mp3", "gone", false);
    EXPECT_EQ(plan({missing})[0].status.kind, Kind::missingFile);
    // Nothing usable is left of a title made of dots, spaces and a dash; the plan then keeps the
    // old path as its new one.
    auto empty = input(dir / "g" / "x.mp3", " ... - ");
    auto emptyPlan = plan({empty})[0];
    EXPECT_EQ(emptyPlan.status.kind, Kind::sanitizedToEmpty);
    EXPECT_EQ(emptyPlan.newURL, emptyPlan.oldURL);

    // A name without an extension gains no trailing dot, and an upper-case extension keeps its
    // case.
    auto noExtension = input(dir / "h" / "README", "Notes");
    auto upper = input(dir / "h" / "x.FLAC", "Loud");
    plans = plan({noExtension, upper});
    EXPECT_EQ(plans[0].newURL.filename(), "Notes");
    EXPECT_EQ(plans[1].newURL.filename(), "Loud.FLAC");

    // Both parts are trimmed before being joined; with no tags the file name stands in.
    ReadTags both;
    both.title = " T ";
    both.artist = " A ";
    EXPECT_EQ(RenamePlanner::displayName(a.track, both), "A \u2014 T");
    EXPECT_EQ(RenamePlanner::displayName(a.track, {}), "a.mp3");
}

TEST(RenamePlanner, FolderOnAReadOnlyMount) {
    VelmoraTest::TempDir dir;
    std::string whyNot;
    auto mount = VelmoraTest::ScratchMount::tmpfs(dir / "ro", 1 << 20, whyNot);
    if (!mount)
        GTEST_SKIP() << whyNot;
    // Both files must be written before the remount, as nothing can be created in the folder
    // afterwards.
    auto a = input(mount->path() / "a.mp3", "New");
    auto b = input(mount->path() / "b.mp3", "b");
    if (!mount->remountReadOnly(whyNot))
        GTEST_SKIP() << whyNot;
    auto plans = plan({a, b});
    EXPECT_EQ(plans[0].status.kind, Kind::readOnlyParent);
    EXPECT_EQ(plans[1].status.kind, Kind::readOnlyParent); // also when the name would not change
}

TEST(RenameBulkReview, ReplansOnEditsAndSelectsOnlyWhatWillRename) {
    VelmoraTest::TempDir dir;
    // The batch holds one of each: a.mp3 becomes Fresh.mp3, b.mp3 already has its name, and c.mp3
    // wants the name a.mp3 has just claimed.
    auto will = input(dir / "a.mp3", "Fresh");
    auto same = input(dir / "b.mp3", "b");
    auto clash = input(dir / "c.mp3", "Fresh");
    RenameBulkReview model({will, same, clash}, "{title}");
    // Counting begins once the constructor has planned, so the first plan is not part of the total
    // checked at the end.
    int notifications = 0;
    model.addObserver([&] { ++notifications; });

    ASSERT_EQ(model.items().size(), 3u);
    EXPECT_TRUE(model.items()[0].isSelected);
    EXPECT_FALSE(model.items()[1].isSelected);
    EXPECT_EQ(model.visibleItems().size(), 2u); // the noop is hidden
    model.setShowNoops(true);
    EXPECT_EQ(model.visibleItems().size(), 3u);

    model.setSelected(false, will.track.id);
    model.setSelected(true, same.track.id); // a mark on a noop never reaches Apply
    EXPECT_TRUE(model.selectedActionablePlans().empty());
    model.setSelected(true, KestruneSupport::UUID::random());

    // The first item was unmarked above and would be marked again by a new plan, so its staying
    // unmarked shows that none was made.
    model.setTemplateString("{originalname} x");
    EXPECT_FALSE(model.items()[0].isSelected); // not observing yet: no re-plan
    model.startObservingTemplateChanges();
    model.setTemplateString("{originalname} y");
    EXPECT_EQ(model.items()[0].plan.newURL.filename(), "a y.mp3");
    // The new names "a y", "b y" and "c y" are all distinct, so the former no-op and the former
    // collision are now renames. Planning again also marks afresh: the first item is selected
    // although it was unmarked by hand.
    EXPECT_EQ(model.selectedActionablePlans().size(), 3u);

    model.selectAllVisible(false);
    EXPECT_TRUE(model.selectedActionablePlans().empty());
    model.selectAllVisible(true);
    EXPECT_EQ(model.selectedActionablePlans().size(), 3u);
    EXPECT_EQ(notifications, 7); // one per change; an unknown id changes nothing

    RenameBulkReview none({}, "{title}");
    EXPECT_TRUE(none.items().empty());
    EXPECT_TRUE(none.visibleItems().empty());
    EXPECT_TRUE(none.selectedActionablePlans().empty());
}

} // namespace
