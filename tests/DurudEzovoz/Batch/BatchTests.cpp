/*
 * These tests run BatchProcessor over real files and check its results, its progress stream, its
 * ordering and its cancellation. BatchFixture supplies cheap copies of one rendered MP3, so tests
 * can write tags and exports freely. HeldBatch adds a volume whose file opens block until
 * released, which lets a test freeze items in flight and count them instead of relying on timing
 * alone. Those tests follow a fixed rhythm: wait until the expected number of opens is blocked,
 * release named files, then look at what the stream or summary reports.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <numeric>
#include <thread>

#include "DurudEzovoz/Batch/BatchProcessor.h"
#include "DurudEzovoz/Exporter/ChapterExporter.h"
#include "DurudEzovoz/Exporter/ExportError.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileHashing.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ID3TestSupport.h"
#include "tests/support/TempDir.h"

#include "tests/support/HeldFilesVolume.h"

using namespace DurudEzovoz;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Recovers the typed exception by rethrowing it and returns a copy. With any other std::exception
// it records a test failure carrying that message, then throws, because there is no E to return.
// The pointer must hold an exception, since rethrowing an empty one is undefined.
template <typename E> E errorOf(const std::exception_ptr& p) {
    try {
        std::rethrow_exception(p);
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
    }
    throw std::runtime_error("unexpected error type");
}

std::string readText(const fs::path& file) {
    auto bytes = VelmoraTest::readBytes(file);
    return {bytes.begin(), bytes.end()};
}

// The chapters start at 0 and 0.5 seconds, inside the one-second fixture, and are given no end.
// The expected export texts below rest on these starts: 0.5 appears as 00:00:00.500.
ChapterList twoChapters(const std::string& prefix) {
    ChapterList list;
    list.append(Chapter(AudioTimestamp(0), prefix + " one"));
    list.append(Chapter(AudioTimestamp(0.5), prefix + " two"));
    return list;
}

// The MP3 is rendered once per suite and only copied afterwards, while dir_ belongs to a single
// test. Directory counts and overwritten files therefore cannot leak from one test into the next.
class BatchFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = std::make_unique<VelmoraTest::TempDir>();
        VelmoraTest::makeUntaggedMP3(shared_->path() / "plain.mp3", 1.0);
    }
    static void TearDownTestSuite() { shared_.reset(); }

    // Chapters are written to the copy, never to the shared original, so a later call starts again
    // from an untagged file. Reusing a name within one test replaces the earlier copy.
    fs::path mp3(const std::string& name, const std::optional<ChapterList>& chapters = std::nullopt) {
        auto p = dir_ / name;
        fs::copy_file(shared_->path() / "plain.mp3", p, fs::copy_options::overwrite_existing);
        if (chapters)
            DurudEzovozEngine().writeChapters(*chapters, p);
        return p;
    }

    VelmoraTest::TempDir dir_;
    // Static because the suite-level setup runs without a fixture object, and because it has to
    // outlive the separate object made for each test.
    static inline std::unique_ptr<VelmoraTest::TempDir> shared_;
};

// ---- items held in flight: their files sit on a volume whose opens wait until the test lets them go ----

class HeldBatch : public BatchFixture {
protected:
    // A skip raised during SetUp keeps the test body from running, so the tests below can use
    // volume_ without checking it.
    void SetUp() override {
        volume_ = std::make_unique<VelmoraTest::HeldFilesVolume>();
        if (!volume_->ok())
            GTEST_SKIP() << "no held-files volume: " << volume_->whyNot();
    }
    // Files the format check rejects after its one open, so that each item opens its file once.
    std::vector<fs::path> heldFiles(std::size_t n) {
        std::vector<fs::path> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(volume_->add("item" + std::to_string(i) + ".bin", "not audio"));
        return out;
    }
    // Keeps the order and any duplicates of the given paths; one test passes the same file twice
    // on purpose.
    static std::vector<BatchItem> reads(const std::vector<fs::path>& files) {
        std::vector<BatchItem> items;
        for (const auto& f : files)
            items.push_back({f, BatchOperations::Read{}});
        return items;
    }
    std::size_t waiting() const { return volume_->waiting(); }
    // The fatal assertion leaves only this helper. A calling test carries on to its next line,
    // though it is already marked as failed.
    void awaitWaiting(std::size_t count) const {
        ASSERT_TRUE(volume_->awaitWaiting(count)) << waiting() << " items waiting, not " << count;
    }
    bool release(const fs::path& file) { return volume_->release(file); }

    // As a fixture member it is destroyed after the test body's locals, so a stream or thread
    // declared in a test is gone before the volume is.
    std::unique_ptr<VelmoraTest::HeldFilesVolume> volume_;
};

} // namespace

// Only the lower bound is adjusted: 0 and -4 both become 1, while 9 stays 9.
TEST(BatchProcessor, ConcurrencyBelowOneIsOne) {
    EXPECT_EQ(BatchProcessor(DurudEzovozEngine(), 0).maxConcurrency(), 1);
    EXPECT_EQ(BatchProcessor(DurudEzovozEngine(), -4).maxConcurrency(), 1);
    EXPECT_EQ(BatchProcessor(DurudEzovozEngine(), 9).maxConcurrency(), 9);
}

// Equal items must hash alike, or lookups in hashed containers would miss them.
TEST(BatchProcessor, ItemsCompareAndHashByAllTheirFields) {
    std::hash<BatchItem> hash;
    BatchItem a{"/m/a.mp3", BatchOperations::ExportChapters{ExportFormat::cueSheet, "/o/a.cue"}};
    BatchItem same = a;
    EXPECT_EQ(a, same);
    EXPECT_EQ(hash(a), hash(same));
    EXPECT_NE(a,
              (BatchItem{"/m/a.mp3", BatchOperations::ExportChapters{ExportFormat::cueSheet, "/o/b.cue"}}));
    BatchItem i1{"/m/a.mp3", BatchOperations::ImportChapters{"00:00 A", ExportFormat::mp4chaps}};
    BatchItem i2{"/m/a.mp3", BatchOperations::ImportChapters{"00:00 B", ExportFormat::mp4chaps}};
    EXPECT_NE(i1, i2);
    // Stricter than the hash contract, which allows collisions: it shows that the import text
    // feeds the hash, since nothing else differs between the two items.
    EXPECT_NE(hash(i1), hash(i2));
    AudioFileInfo info;
    info.metadata.title = "T";
    BatchItem w1{"/m/a.mp3", BatchOperations::Write{info}}, w2 = w1;
    EXPECT_EQ(w1, w2);
    EXPECT_EQ(hash(w1), hash(w2));
    info.metadata.title = "U";
    EXPECT_NE(w1, (BatchItem{"/m/a.mp3", BatchOperations::Write{info}}));
    // Read and Strip are built without fields here, so with equal paths only the kind of operation
    // can tell the two items apart.
    EXPECT_NE((BatchItem{"/m/a.mp3", BatchOperations::Read{}}),
              (BatchItem{"/m/a.mp3", BatchOperations::Strip{}}));
}

TEST_F(BatchFixture, EmptyRun) {
    BatchSummary summary = BatchProcessor().process({});
    EXPECT_EQ(summary.total(), 0);
    EXPECT_EQ(summary.succeeded(), 0);
    EXPECT_EQ(summary.failed(), 0);
    EXPECT_TRUE(summary.errors().empty());
    EXPECT_TRUE(summary.readResults().empty());
    EXPECT_TRUE(summary.allSucceeded());

    // Even an empty run yields one opening value before the stream ends. Its fraction is 1.0
    // rather than a division of 0 by 0, so a progress display shows it as finished.
    BatchProgressStream stream = BatchProcessor().processWithProgress({});
    auto only = stream.next();
    ASSERT_TRUE(only);
    EXPECT_EQ(only->total, 0);
    EXPECT_EQ(only->completed, 0);
    EXPECT_FALSE(only->latestResult);
    EXPECT_EQ(only->fraction(), 1.0);
    EXPECT_TRUE(only->isFinished());
    EXPECT_FALSE(stream.next());
}

// Nine items mix successes with three failures at positions 1, 2 and 3. The six others must still
// complete, which shows that a failure does not end the run.
TEST_F(BatchFixture, FailuresLetLaterItemsRunAndEveryOperationReports) {
    auto tagged = mp3("tagged.mp3", twoChapters("A"));
    auto other = mp3("other.mp3", twoChapters("B"));
    auto stripped = mp3("stripped.mp3", twoChapters("C"));
    auto written = mp3("written.mp3");
    auto notes = dir_ / "notes.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // batch opens the file.
    std::ofstream(notes) << "not audio";
    AudioFileInfo info;
    info.metadata.title = "Written";
    const std::vector<BatchItem> items = {
        {tagged, BatchOperations::Read{}},
        {notes, BatchOperations::Read{}},
        {other, BatchOperations::ExportChapters{ExportFormat::lrc, dir_ / "never.lrc"}},
        {other, BatchOperations::ImportChapters{"1. **00:00:00** \u2014 x", ExportFormat::markdown}},
        {written, BatchOperations::Write{info}},
        {stripped, BatchOperations::Strip{}},
        {other, BatchOperations::ExportChapters{ExportFormat::mp4chaps, dir_ / "other.txt"}},
        {tagged, BatchOperations::ImportChapters{"00:00:00.250 New\n", ExportFormat::mp4chaps}},
        {other, BatchOperations::Read{}},
    };
    // Four items name this file: a refused export, a refused import, a real export and a read.
    // None of them may change a byte, so the hash is taken before the run and compared afterwards.
    auto otherBefore = KestruneSupport::sha256Hex(VelmoraTest::readBytes(other));
    // A concurrency of 1 makes the order of finishing equal to the order of input, and the fixed
    // result indexes below depend on that.
    BatchSummary summary = BatchProcessor(DurudEzovozEngine(), 1).process(items);

    ASSERT_EQ(summary.total(), 9);
    for (std::size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(summary.results[i].item, items[i]) << "one at a time, results come in input order";
    EXPECT_EQ(summary.succeeded(), 6);
    EXPECT_EQ(summary.failed(), 3);
    EXPECT_FALSE(summary.allSucceeded());

    // This read ran before item 7 imported into the same file, so it still holds "A two". Reading
    // the file again after the run finds only the imported "New".
    const BatchResult& read = summary.results[0];
    EXPECT_TRUE(read.isSuccess());
    ASSERT_TRUE(read.info());
    EXPECT_EQ(read.info()->chapters[1].title(), "A two");
    EXPECT_FALSE(read.error());

    const BatchResult& unknown = summary.results[1];
    EXPECT_FALSE(unknown.isSuccess());
    EXPECT_FALSE(unknown.info());
    EXPECT_EQ(errorOf<DurudEzovozError>(unknown.error()).kind(), DurudEzovozError::Kind::unknownFormat);
    EXPECT_EQ(unknown.errorDescription(), "Unknown audio format for file: notes.txt.");

    EXPECT_EQ(errorOf<ExportError>(summary.results[2].error()),
              ExportError::unsupportedFormat("lrc is a lyrics format, not a chapter format"));
    EXPECT_FALSE(fs::exists(dir_ / "never.lrc"));
    EXPECT_EQ(errorOf<ExportError>(summary.results[3].error()), ExportError::importNotSupported("markdown"));

    EXPECT_EQ(DurudEzovozEngine().read(written).metadata.title, "Written");
    // Stripping leaves the chapters in place: both are still there afterwards.
    EXPECT_EQ(DurudEzovozEngine().read(stripped).chapters.count(), 2u);
    EXPECT_EQ(readText(dir_ / "other.txt"), "00:00:00.000 B one\n00:00:00.500 B two\n");
    ChapterList imported = DurudEzovozEngine().read(tagged).chapters;
    ASSERT_EQ(imported.count(), 1u);
    EXPECT_EQ(imported[0].title(), "New");
    EXPECT_EQ(KestruneSupport::sha256Hex(VelmoraTest::readBytes(other)), otherBefore);

    // One entry per failed item, in result order. The same path appears twice because two of its
    // items failed; entries are not merged by file.
    auto errors = summary.errors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].first, notes);
    EXPECT_EQ(errors[1].first, other);
    EXPECT_EQ(errors[2].first, other);
    auto reads = summary.readResults();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].first, tagged);
    EXPECT_EQ(reads[1].first, other);
    // Items 4 to 7 are the write, strip, export and import. They succeed but carry no file info,
    // which here comes only with reads.
    for (std::size_t i : {4u, 5u, 6u, 7u})
        EXPECT_FALSE(summary.results[i].info()) << i;
}

TEST_F(BatchFixture, ProgressGivesOneValuePerItemAfterTheFirst) {
    std::vector<BatchItem> items;
    // Indexes 3, 7 and 11 leave remainder 3 and point to a file that does not exist, which gives
    // the three failures counted below.
    for (int i = 0; i < 12; ++i)
        items.push_back(
            {i % 4 == 3 ? dir_ / "missing.mp3" : mp3("f" + std::to_string(i) + ".mp3", twoChapters("x")),
             BatchOperations::Read{}});
    BatchProgressStream stream = BatchProcessor(DurudEzovozEngine(), 3).processWithProgress(items);
    std::vector<BatchProgress> values;
    // Draining until next() returns nothing gives 13 values: the opening one with no result, then
    // one for each of the 12 items.
    while (auto v = stream.next())
        values.push_back(std::move(*v));
    ASSERT_EQ(values.size(), items.size() + 1);
    EXPECT_EQ(values.front().fraction(), 0.0);
    EXPECT_FALSE(values.front().isFinished());
    EXPECT_FALSE(values.front().latestResult);
    std::size_t failures = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i].total, 12);
        // Value i reports i completed items whichever item finished, so the count climbs by one
        // even with three items running at once.
        EXPECT_EQ(values[i].completed, static_cast<std::int64_t>(i));
        if (i > 0) {
            ASSERT_TRUE(values[i].latestResult);
            failures += !values[i].latestResult->isSuccess();
        }
    }
    EXPECT_EQ(failures, 3u);
    EXPECT_EQ(values.back().fraction(), 1.0);
    EXPECT_TRUE(values.back().isFinished());
}

// Three exports from one source run together: one replaces a file, one creates a file, and one
// aims at a folder that does not exist.
TEST_F(BatchFixture, ExportPlacesItsFileWholeOrNotAtAll) {
    auto source = mp3("source.mp3", twoChapters("S"));
    auto existing = dir_ / "existing.txt";
    // The old content is far longer than the new text, so a rewrite in place that failed to
    // shorten the file would leave trailing bytes and break the comparison. The unusual mode shows
    // whether permissions survive the replacement.
    std::ofstream(existing) << std::string(10000, 'o');
    ::chmod(existing.c_str(), 0640);
    auto fresh = dir_ / "fresh.md";
    auto nowhere = dir_ / "missing-folder" / "x.txt";
    BatchSummary summary =
        BatchProcessor(DurudEzovozEngine(), 4)
            .process({{source, BatchOperations::ExportChapters{ExportFormat::mp4chaps, existing}},
                      {source, BatchOperations::ExportChapters{ExportFormat::markdown, fresh}},
                      {source, BatchOperations::ExportChapters{ExportFormat::cueSheet, nowhere}}});
    ASSERT_EQ(summary.total(), 3);
    EXPECT_EQ(summary.failed(), 1);
    EXPECT_EQ(readText(existing), "00:00:00.000 S one\n00:00:00.500 S two\n");
    struct stat st {};
    ::stat(existing.c_str(), &st);
    // The mask drops the file-type bits and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readText(fresh), "1. **00:00:00** \u2014 S one\n2. **00:00:00.500** \u2014 S two\n");
    auto errors = summary.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errorOf<KestruneSupport::FileOpError>(errors[0].second).errorNumber(), ENOENT);
    // A missing destination folder is an error and is not created along the way.
    EXPECT_FALSE(fs::exists(nowhere.parent_path()));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path()))
        ++entries;
    EXPECT_EQ(entries, 3u) << "source, existing and fresh, and no temporary file";
}

TEST_F(BatchFixture, ItemsNamingOneFileRunInInputOrder) {
    auto target = mp3("target.mp3");
    // Half the items reach the file through a symbolic link: the same file, under another name.
    auto link = dir_ / "link.mp3";
    // Ordering must follow the file itself: comparing path text would treat the link and its
    // target as unrelated and let their imports overlap.
    fs::create_symlink(target, link);
    auto bystander = mp3("bystander.mp3");
    std::vector<BatchItem> items;
    for (int i = 0; i < 20; ++i) {
        ChapterList list = twoChapters("Item " + std::to_string(i));
        items.push_back(
            {i % 2 ? link : target,
             BatchOperations::ImportChapters{ChapterExporter::exportText(list, ExportFormat::podloveJSON),
                                             ExportFormat::podloveJSON}});
        // Reads of an unrelated file are mixed in at i = 0, 5, 10 and 15, so the run holds 24
        // items of which 20 contend for one file.
        if (i % 5 == 0)
            items.push_back({bystander, BatchOperations::Read{}});
    }
    // With eight slots, imports into the target could overlap or overtake each other unless the
    // processor holds them back.
    BatchSummary summary = BatchProcessor(DurudEzovozEngine(), 8).process(items);
    EXPECT_TRUE(summary.allSucceeded())
        << (summary.errors().empty() ? "" : summary.results[0].errorDescription());
    // The imports finish in the order given: each result's text names its item.
    std::vector<int> order;
    // Reads are skipped, since get_if returns null for them. For an import, the number after the
    // first "Item " is parsed and parsing stops at the space, so "Item 12 one" gives 12.
    for (const auto& r : summary.results)
        if (const auto* op = std::get_if<BatchOperations::ImportChapters>(&r.item.operation))
            order.push_back(std::stoi(op->text.substr(op->text.find("Item ") + 5)));
    std::vector<int> given(20);
    std::iota(given.begin(), given.end(), 0);
    EXPECT_EQ(order, given);
    ChapterList last = DurudEzovozEngine().read(target).chapters;
    ASSERT_EQ(last.count(), 2u);
    // Item 19 is odd and went through the link, so finding its titles through the target shows
    // that both names reached one file and that the last import won.
    EXPECT_EQ(last[0].title(), "Item 19 one");
    EXPECT_EQ(last[1].title(), "Item 19 two");
    EXPECT_EQ(VelmoraTest::ffprobeValue(target, "format", "format_name"), "mp3");
}

TEST_F(HeldBatch, AtMostTheWindowIsInFlightAndItemsStartInInputOrder) {
    auto files = heldFiles(8);
    BatchProgressStream stream = BatchProcessor(DurudEzovozEngine(), 3).processWithProgress(reads(files));
    ASSERT_TRUE(stream.next()); // (8, 0, none)
    for (std::size_t next = 0; next < files.size(); ++next) {
        // Expects a full window until the input runs out: three waiting while next is 0 to 5, then
        // two, then one.
        awaitWaiting(std::min<std::size_t>(3, files.size() - next));
        std::this_thread::sleep_for(20ms); // a fourth item would show up now; none may
        ASSERT_LE(waiting(), 3u);
        // Only this file is let go, so the next progress value has to belong to it; the other
        // items in flight are still blocked at their opens.
        ASSERT_TRUE(release(files[next])) << "item " << next << " should be waiting";
        auto progress = stream.next();
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->latestResult->item.url, files[next]);
        EXPECT_FALSE(progress->latestResult->isSuccess()); // no audio file
    }
    EXPECT_FALSE(stream.next());
}

TEST_F(HeldBatch, ItemsOnOneFileWaitWhileOthersGoOn) {
    auto files = heldFiles(2);
    // Items one and two share a file and the third has its own. All three fit the window, so only
    // the shared file can keep the second from starting.
    std::vector<BatchItem> items = reads({files[0], files[0], files[1]});
    BatchProgressStream stream = BatchProcessor(DurudEzovozEngine(), 3).processWithProgress(items);
    awaitWaiting(2); // the first and the third; the second waits for the first
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(waiting(), 2u);
    ASSERT_TRUE(release(files[0]));
    awaitWaiting(2); // now the second item waits on the same file, beside the third
    // The third item is released before the second, which is possible because the two do not
    // depend on each other. The four values counted below are the opening one plus one per item.
    ASSERT_TRUE(release(files[1]));
    ASSERT_TRUE(release(files[0]));
    std::size_t values = 0;
    while (stream.next())
        ++values;
    EXPECT_EQ(values, 4u);
}

TEST_F(HeldBatch, CancellingTheStreamStartsNoFurtherItem) {
    auto files = heldFiles(6);
    {
        BatchProgressStream stream = BatchProcessor(DurudEzovozEngine(), 2).processWithProgress(reads(files));
        awaitWaiting(2);
        // Nothing more is delivered after this, although two items are still blocked in their
        // opens.
        stream.cancel();
        EXPECT_FALSE(stream.next());
        // Both must be released before the scope closes, because the stream's destructor waits for
        // items in flight and would otherwise block.
        ASSERT_TRUE(release(files[0]));
        ASSERT_TRUE(release(files[1]));
    } // waits for the two items in flight
    EXPECT_EQ(waiting(), 0u);
    // A release that returns false means no open was waiting on that file, so the item never
    // reached it.
    for (std::size_t i = 2; i < files.size(); ++i)
        EXPECT_FALSE(release(files[i])) << "item " << i << " started after cancellation";
}

TEST_F(HeldBatch, AStoppedProcessReportsTheItemsItNeverStarted) {
    auto files = heldFiles(5);
    std::stop_source stop;
    std::optional<BatchSummary> summary;
    // process() blocks until the run ends, so it gets its own thread while the test controls the
    // volume. The summary is written there and may be read only after the join.
    std::jthread run(
        [&] { summary = BatchProcessor(DurudEzovozEngine(), 2).process(reads(files), stop.get_token()); });
    awaitWaiting(2);
    // Two items are already in flight and run on to their own format error. The other three have
    // not started and are reported as cancelled, so all five count as failed.
    stop.request_stop();
    ASSERT_TRUE(release(files[1]));
    ASSERT_TRUE(release(files[0]));
    run.join();
    ASSERT_TRUE(summary);
    ASSERT_EQ(summary->total(), 5);
    EXPECT_EQ(summary->failed(), 5);
    // Items that never started still appear in the results, after the started ones and in input
    // order, so a caller can tell exactly what was left undone.
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(summary->results[i].item.url, files[i]);
        EXPECT_NO_THROW(errorOf<BatchCancelledError>(summary->results[i].error()));
        EXPECT_FALSE(release(files[i]));
    }
    EXPECT_EQ(errorOf<DurudEzovozError>(summary->results[0].error()).kind(),
              DurudEzovozError::Kind::unknownFormat);
}
