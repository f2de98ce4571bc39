#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "KestruneCore/Services/Tagging/Bulk/BulkTagWriteCoordinator.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using Event = BulkTagWriteProgress;
namespace fs = std::filesystem;

namespace {

// A writer for ".fake" files that writes nothing: it fails on files named "fail*", and can hold
// one chosen call until the test lets it go.
class GateWriter : public TagWriter {
public:
    std::set<std::string> supportedExtensions() const override { return {"fake"}; }
    ReadTags read(const fs::path&) const override { return {}; }
    std::string audioHash(const fs::path&) const override { return "x"; }
    AudioSpan audioSpan(const ReadOnlyFile&) const override { return {}; }
    TagWriteReceipt write(const TagWriteRequest&, const fs::path& url, const ReadTags&,
                          const TagFieldPolicySet&, const ReceiptHooks& = {}) const override {
        std::unique_lock lock(mutex_);
        written_.push_back(url.filename().string());
        if (static_cast<int>(written_.size()) == holdCall) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        if (url.filename().string().starts_with("fail"))
            throw TagWriterError::writeFailure(url.string(), "refused");
        return TagWriteReceipt{UUID::random(), url, Date::now(), {"bpm"}, "/b.bak", "x", "x"};
    }

    void waitUntilHeld() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

    int holdCall = 0;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::vector<std::string> written_;
    mutable bool held_ = false;
    bool released_ = false;
};

std::vector<BulkTagWriteItem> items(std::initializer_list<const char*> names) {
    std::vector<BulkTagWriteItem> out;
    for (const char* n : names)
        out.emplace_back(fs::path("/music") / n, TagWriteRequest{.bpm = 120});
    return out;
}

// This service keeps no log, so every write it reports says that it cannot be undone.
const std::string kNotLogged = "Tag writes are not being logged, so this one cannot be undone.";

Event written(int processed, int total, const char* url) {
    return Event::progress(processed, total, url, kNotLogged);
}

std::vector<Event> drain(BulkTagWriteJob& job) {
    std::vector<Event> out;
    while (auto e = job.events().next())
        out.push_back(*e);
    return out;
}

class BulkWrite : public ::testing::Test {
protected:
    VelmoraTest::TaggingSandbox sandbox;
    std::shared_ptr<GateWriter> writer = std::make_shared<GateWriter>();
    TagWritingService service{{writer}, nullptr, sandbox.log()};
    BulkTagWriteCoordinator coordinator{service, sandbox.log()};
};

TEST_F(BulkWrite, AFailureIsReportedAndTheBatchGoesOn) {
    auto job = coordinator.write(items({"a.fake", "fail.fake", "c.fake"}), TagFieldPolicySet::djDefaults());
    const auto events = drain(*job);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], written(1, 3, "/music/a.fake"));
    EXPECT_EQ(events[1].kind, Event::Kind::failed);
    EXPECT_EQ(events[1].url, "/music/fail.fake");
    // The user reads what happened in plain words; the case and its payload go to the debug log.
    EXPECT_EQ(events[1].reason, "The new tags could not be saved. Check that the disk is connected, has room "
                                "and may be written to.");
    EXPECT_EQ(events[2], written(3, 3, "/music/c.fake")); // failed items count in `processed`
    EXPECT_EQ(events[3], Event::completed({2, 1, 0, 3}));
    job.reset();
    EXPECT_EQ(
        sandbox.logLines("tagging.bulk"),
        (std::vector<std::string>{
            "[tagging.bulk] batch_start | total=3",
            R"([tagging.bulk] item_failed | error=writeFailure(path: "/music/fail.fake", underlying: "refused") path=/music/fail.fake)",
            "[tagging.bulk] batch_complete | accepted=2 cancelled=0 failed=1 total=3"}));
}

TEST_F(BulkWrite, StoppingDuringAWriteLetsItFinishAndCancelsTheRest) {
    writer->holdCall = 4;
    auto job = coordinator.write(items({"1.fake", "2.fake", "3.fake", "4.fake", "5.fake", "6.fake", "7.fake",
                                        "8.fake", "9.fake", "10.fake"}),
                                 TagFieldPolicySet::djDefaults());
    writer->waitUntilHeld();
    job->requestStop();
    writer->release();
    const auto events = drain(*job);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3], written(4, 10, "/music/4.fake"));
    EXPECT_EQ(events[4], Event::completed({4, 0, 6, 10}));
    EXPECT_EQ(writer->written().size(), 4u);
    job.reset();
    EXPECT_EQ(sandbox.logLines("tagging.bulk").back(),
              "[tagging.bulk] batch_complete | accepted=4 cancelled=6 failed=0 total=10");
}

TEST_F(BulkWrite, EdgesOfABatch) {
    // Nothing to write: still a completion.
    auto empty = coordinator.write({}, TagFieldPolicySet::djDefaults());
    EXPECT_EQ(drain(*empty), std::vector<Event>{Event::completed({0, 0, 0, 0})});
    // Everything fails: one failure each, no progress.
    auto failing = coordinator.write(items({"fail1.fake", "fail2.fake"}), TagFieldPolicySet::djDefaults());
    const auto failures = drain(*failing);
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[2], Event::completed({0, 2, 0, 2}));
    // The same file twice is written twice, in order; an unknown extension is a failure.
    auto twice =
        coordinator.write(items({"same.fake", "same.fake", "x.wav"}), TagFieldPolicySet::djDefaults());
    EXPECT_EQ(drain(*twice).back(), Event::completed({2, 1, 0, 3}));
    EXPECT_EQ(writer->written(),
              (std::vector<std::string>{"fail1.fake", "fail2.fake", "same.fake", "same.fake"}));
}

TEST_F(BulkWrite, APrecheckRefusalFailsTheFileWithoutWritingIt) {
    auto job = coordinator.write(items({"a.fake", "b.fake", "c.fake"}), TagFieldPolicySet::djDefaults(),
                                 [](const fs::path& url) -> std::optional<std::string> {
                                     if (url.filename() == "b.fake")
                                         return "The file changed after the review.";
                                     return std::nullopt;
                                 });
    const auto events = drain(*job);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1], Event::failure("/music/b.fake", "The file changed after the review."));
    EXPECT_EQ(events[2], written(3, 3, "/music/c.fake"));
    EXPECT_EQ(events[3], Event::completed({2, 1, 0, 3}));
    EXPECT_EQ(writer->written(), (std::vector<std::string>{"a.fake", "c.fake"}));
}

TEST_F(BulkWrite, AConsumerThatLeavesStopsTheBatch) {
    writer->holdCall = 1;
    auto job = coordinator.write(items({"1.fake", "2.fake", "3.fake"}), TagFieldPolicySet::djDefaults());
    writer->waitUntilHeld();
    job->events().cancel();
    writer->release();
    job.reset(); // waits for the worker
    EXPECT_EQ(writer->written().size(), 1u);
    EXPECT_EQ(sandbox.logLines("tagging.bulk").back(),
              "[tagging.bulk] batch_complete | accepted=1 cancelled=2 failed=0 total=3");
}

// A killed writer's hidden working file goes with the next write in its folder, a write of its own
// or one of a job's; a job's later writes there find it gone too.
TEST_F(BulkWrite, WorkingFilesThatKilledWritersLeftGoWithTheNextWriteInTheirFolder) {
    const fs::path alone = sandbox / "alone", batch = sandbox / "batch";
    for (const auto& folder : {alone, batch}) {
        fs::create_directories(folder);
        VelmoraTest::writeBytes(folder / ".velmora-killed.mp3.tmp", std::vector<std::uint8_t>(5000, 'z'));
    }
    service.write(TagWriteRequest{.bpm = 120}, alone / "a.fake", TagFieldPolicySet::djDefaults());
    EXPECT_FALSE(fs::exists(alone / ".velmora-killed.mp3.tmp"));

    std::vector<BulkTagWriteItem> requests;
    for (const char* name : {"a.fake", "b.fake", "c.fake"})
        requests.emplace_back(batch / name, TagWriteRequest{.bpm = 120});
    auto job = coordinator.write(requests, TagFieldPolicySet::djDefaults());
    EXPECT_EQ(drain(*job).back(), Event::completed({3, 0, 0, 3}));
    EXPECT_FALSE(fs::exists(batch / ".velmora-killed.mp3.tmp"));
}

} // namespace
