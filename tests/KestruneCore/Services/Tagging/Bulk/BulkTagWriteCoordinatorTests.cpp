#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Tagging/Bulk/BulkTagWriteCoordinator.h"
#include "KestruneCore/Services/Tagging/TagUndoManager.h"
#include "KestruneCore/Services/Tagging/Writers/FLACTagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/MP3TagWriter.h"
#include "KestruneSupport/AppIdentity.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using Event = BulkTagWriteProgress;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// A writer for ".fake" files that writes nothing: it fails on files named "fail*", and can hold
// one chosen call until the test lets it go, while it writes (`holdCall`) or once it has said that
// only placing is left (`holdPlacingCall`), as a new file's write does.
class GateWriter : public TagWriter {
public:
    std::set<std::string> supportedExtensions() const override { return {"fake"}; }
    ReadTags read(const fs::path&) const override { return {}; }
    std::string audioHash(const fs::path&) const override { return "x"; }
    AudioSpan audioSpan(const KestruneSupport::ReadOnlyFile&) const override { return {}; }
    TagWriteReceipt write(const TagWriteRequest&, const fs::path& url, const ReadTags&,
                          const TagFieldPolicySet&, const ReceiptHooks& hooks = {}) const override {
        std::unique_lock lock(mutex_);
        written_.push_back(url.filename().string());
        changed_.notify_all();
        const int call = static_cast<int>(written_.size());
        if (call == holdPlacingCall && hooks.placing) {
            lock.unlock();
            hooks.placing();
            lock.lock();
        }
        if (call == holdCall || call == holdPlacingCall) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        if (url.filename().string().starts_with("fail"))
            throw TagWriterError::writeFailure(url.string(), "refused");
        return TagWriteReceipt{
            KestruneSupport::UUID::random(), url, KestruneSupport::Date::now(), {"bpm"}, "/b.bak", "x", "x"};
    }

    void waitUntilHeld() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    // Waits until `calls` writes have begun, or `timeout` is over; the writes begun.
    std::size_t waitForCalls(std::size_t calls, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return written_.size() >= calls; });
        return written_.size();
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
    int holdPlacingCall = 0;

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

// While a file is placed the next one is written, and its failure is reported after the placed
// file's outcome: outcomes keep the order of the requests. The file after that waits for the placing
// to end, so that no more than two files are in flight.
TEST_F(BulkWrite, TheNextFileIsWrittenWhileOneIsPlacedAndOutcomesKeepTheirOrder) {
    writer->holdPlacingCall = 1;
    auto job = coordinator.write(items({"a.fake", "fail.fake", "c.fake", "a.fake"}),
                                 TagFieldPolicySet::djDefaults());
    writer->waitUntilHeld();
    EXPECT_EQ(writer->waitForCalls(2, std::chrono::seconds(10)), 2u);
    EXPECT_EQ(writer->waitForCalls(3, std::chrono::milliseconds(100)), 2u) << "three files in flight";
    writer->release();
    const auto events = drain(*job);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], written(1, 4, "/music/a.fake"));
    EXPECT_EQ(events[1].kind, Event::Kind::failed);
    EXPECT_EQ(events[1].url, "/music/fail.fake");
    EXPECT_EQ(events[2], written(3, 4, "/music/c.fake"));
    EXPECT_EQ(events[3], written(4, 4, "/music/a.fake"));
    EXPECT_EQ(events[4], Event::completed({3, 1, 0, 4}));
}

// A second write of a file starts from the first one's result: it waits for the first to be placed,
// also when it names the file through a link.
TEST_F(BulkWrite, AFileIsNotWrittenAgainWhileItsWriteBeforeIsPlaced) {
    fs::create_directories(sandbox / "music");
    VelmoraTest::writeBytes(sandbox / "music" / "same.fake", {1});
    fs::create_symlink(sandbox / "music", sandbox / "link");
    writer->holdPlacingCall = 1;
    std::vector<BulkTagWriteItem> requests;
    for (const fs::path& url : {sandbox / "music" / "same.fake", sandbox / "link" / "same.fake"})
        requests.emplace_back(url, TagWriteRequest{.bpm = 120});
    auto job = coordinator.write(requests, TagFieldPolicySet::djDefaults());
    writer->waitUntilHeld();
    EXPECT_EQ(writer->waitForCalls(2, std::chrono::milliseconds(200)), 1u);
    writer->release();
    EXPECT_EQ(drain(*job).back(), Event::completed({2, 0, 0, 2}));
    EXPECT_EQ(writer->written().size(), 2u);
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

// The writers as the program composes them, with the log of receipts and undo.
class BulkWriteOfFiles : public ::testing::Test {
protected:
    VelmoraTest::TaggingSandbox sandbox;
    VelmoraTest::ScopedEnvironment home{"XDG_DATA_HOME", (sandbox / "data").string()};
    PersistenceController store{PersistenceController::defaultDatabaseURL(KestruneSupport::kAppID)};
    TagWriteLogRepository log{store.dbPool()};
    TagWritingService service{{std::make_shared<MP3TagWriter>(sandbox.backups()),
                               std::make_shared<FLACTagWriter>(sandbox.backups())},
                              &log,
                              sandbox.log()};
    TagUndoManager undo{log, *sandbox.backups(),
                        [this](const fs::path& p, const fs::path& at) { return service.audioHash(p, at); },
                        sandbox.log()};
    BulkTagWriteCoordinator coordinator{service, sandbox.log()};
};

// Files whose new tags do not fit are rebuilt, each placed while the next is written: a file refused
// and a file that fails between them are reported in their turn, and the rest land, each undoable
// to the byte.
TEST_F(BulkWriteOfFiles, ARefusedAndAFailedFileAmongRebuiltOnesAreReportedAndTheOthersLand) {
    const fs::path music = sandbox / "music";
    fs::create_directories(music);
    fs::create_directories(sandbox / "made");
    const fs::path mp3 = VelmoraTest::makeTaggable(sandbox / "made", "mp3", "", 1.0);
    const fs::path flac = VelmoraTest::makeTaggable(sandbox / "made", "flac", "", 1.0);
    const std::vector<fs::path> files = {music / "1.mp3", music / "2.mp3", music / "3.flac", music / "4.flac",
                                         music / "5.mp3"};
    for (const auto& f : files)
        fs::copy_file(f.extension() == ".mp3" ? mp3 : flac, f);
    VelmoraTest::writeBytes(files[2], {}); // no FLAC stream at all
    std::vector<Bytes> before;
    for (const auto& f : files)
        before.push_back(VelmoraTest::readBytes(f));

    const TagWriteRequest request{.bpm = 127.5,
                                  .camelotKey = "8A",
                                  .musicalKey = "A minor",
                                  .lufsIntegrated = -8.46,
                                  .truePeakDB = -0.1,
                                  .qualityGrade = "B",
                                  .transcodeSuspected = false};
    std::vector<BulkTagWriteItem> requests;
    for (const auto& f : files)
        requests.emplace_back(f, request);
    auto job = coordinator.write(
        requests, TagFieldPolicySet::djDefaults(), [&](const fs::path& url) -> std::optional<std::string> {
            if (url == files[1])
                return "The file changed after the review; nothing was written to it.";
            return std::nullopt;
        });
    const auto events = drain(*job);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0], Event::progress(1, 5, files[0]));
    EXPECT_EQ(events[1],
              Event::failure(files[1], "The file changed after the review; nothing was written to it."));
    EXPECT_EQ(events[2].kind, Event::Kind::failed);
    EXPECT_EQ(events[2].url, files[2]);
    EXPECT_EQ(events[3], Event::progress(4, 5, files[3]));
    EXPECT_EQ(events[4], Event::progress(5, 5, files[4]));
    EXPECT_EQ(events[5], Event::completed({3, 2, 0, 5}));

    for (std::size_t i : {0u, 3u, 4u}) {
        EXPECT_NE(VelmoraTest::readBytes(files[i]), before[i]) << files[i];
        EXPECT_EQ(service.read(files[i]).camelotKey, "8A") << files[i];
    }
    for (std::size_t i : {1u, 2u})
        EXPECT_EQ(VelmoraTest::readBytes(files[i]), before[i]) << files[i];
    EXPECT_EQ(VelmoraTest::folderNames(music),
              (std::set<std::string>{"1.mp3", "2.mp3", "3.flac", "4.flac", "5.mp3"}));

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(undo.undoLast().kind, TagUndoManager::UndoResult::Kind::undone);
    EXPECT_EQ(undo.undoLast().kind, TagUndoManager::UndoResult::Kind::nothingToUndo);
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(VelmoraTest::readBytes(files[i]), before[i]) << files[i] << " not restored by undo";
}

} // namespace
