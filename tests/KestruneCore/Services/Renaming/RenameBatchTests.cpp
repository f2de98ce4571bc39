#include <gtest/gtest.h>

#include <future>
#include <set>

#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Renaming/RenameBatch.h"
#include "KestruneSupport/FileReplace.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

struct BatchFixture : ::testing::Test {
    VelmoraTest::TempDir dir;
    fs::path music = dir / "music";
    PersistenceController store{dir / "library.sqlite"};
    Source source = VelmoraTest::makeSource();
    KestruneSupport::DebugLog debugLog{KestruneSupport::DebugLog::Options{dir / "logs", {}, false}};
    RenameLogRepository log{store.dbPool()};
    // Called inside each rename; a test may hold the batch there.
    std::function<void()> during = [] {};
    RenameExecutor executor{
        store, log,
        [this](const KestruneSupport::UUID&, const fs::path&, const FileFingerprint&) { during(); },
        &debugLog};

    void SetUp() override {
        fs::create_directories(music);
        store.upsertSource(source);
    }

    // A plan to rename `name` to `to`; the file exists unless `missing`.
    RenamePlan plan(const std::string& name, const std::string& to, bool missing = false) {
        const fs::path path = music / name;
        if (!missing)
            KestruneSupport::writeFileAtomically(path, "audio");
        Track track = VelmoraTest::bareTrack(source.id, path.string());
        if (!missing)
            store.upsertTracks({track});
        return RenamePlanner::plan({RenamePlanner::Input{track, {}}}, FilenameTemplate{to}).front();
    }

    static std::vector<RenameBatchEvent> drain(RenameBatchChannel& channel) {
        std::vector<RenameBatchEvent> events;
        while (auto event = channel.next())
            events.push_back(std::move(*event));
        return events;
    }
};

} // namespace

// Every plan is announced, then reported with either what the executor did or what it threw; a
// failing plan never stops the batch, and the channel ends after the last.
TEST_F(BatchFixture, SendsOneOutcomePerPlanThenFinishes) {
    std::vector<RenamePlan> plans = {plan("a.mp3", "A"), plan("gone.mp3", "G"), plan("b.mp3", "B")};
    // The middle file was planned but is gone by the time the batch reaches it.
    fs::remove(music / "gone.mp3");
    auto batch = RenameBatch::start(executor, debugLog, plans);
    const auto events = drain(*batch->channel());
    ASSERT_EQ(events.size(), 6u);
    for (std::size_t i = 0; i < plans.size(); ++i) {
        SCOPED_TRACE(plans[i].displayName);
        const RenameBatchEvent& starting = events[2 * i];
        const RenameBatchEvent& finished = events[2 * i + 1];
        EXPECT_EQ(starting.kind, RenameBatchEvent::Kind::starting);
        EXPECT_EQ(starting.plan.id, plans[i].id);
        EXPECT_EQ(finished.kind, RenameBatchEvent::Kind::finished);
        EXPECT_EQ(finished.plan.id, plans[i].id);
        const bool fails = i == 1;
        EXPECT_EQ(finished.outcome.has_value(), !fails);
        EXPECT_EQ(finished.error != nullptr, fails);
    }
    try {
        std::rethrow_exception(events[3].error);
    } catch (const RenameExecutorError& e) {
        EXPECT_EQ(e.kind(), RenameExecutorError::Case::sourceMissingAtExec);
    }
    EXPECT_EQ(VelmoraTest::folderNames(music), (std::set<std::string>{"A.mp3", "B.mp3"}));
    // Each outcome is logged by the batch itself, so that it is kept when no window follows.
    const std::string logged = VelmoraTest::readText(debugLog.fileURL());
    EXPECT_NE(logged.find("[rename] OK | new=A.mp3 old=a.mp3"), std::string::npos) << logged;
    EXPECT_NE(logged.find("[rename] FAILED | new=G.mp3 old=gone.mp3 reason=sourceMissingAtExec(path: \""),
              std::string::npos)
        << logged;
}

// A stop request or a cancel is seen before the next plan; the rename in hand finishes, and the
// channel still finishes.
TEST_F(BatchFixture, AStopEndsTheBatchAfterTheRenameInHand) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "stop request");
        const std::string tag = cancel ? "c" : "s";
        std::promise<void> inside, resume;
        auto resumed = resume.get_future().share();
        bool first = true;
        during = [&] {
            if (!std::exchange(first, false))
                return;
            inside.set_value();
            resumed.wait();
        };
        auto batch = RenameBatch::start(executor, debugLog,
                                        {plan(tag + "1.mp3", tag + "One"), plan(tag + "2.mp3", tag + "Two")});
        inside.get_future().wait();
        if (cancel)
            batch->channel()->cancel();
        else
            batch->channel()->requestStop();
        resume.set_value();
        const auto events = drain(*batch->channel());
        if (!cancel) {
            ASSERT_EQ(events.size(), 2u);
            EXPECT_TRUE(events[1].outcome.has_value());
        }
        batch.reset(); // returns: the batch's thread has ended
        EXPECT_TRUE(fs::exists(music / (tag + "One.mp3")));
        EXPECT_TRUE(fs::exists(music / (tag + "2.mp3")));
    }
}
