#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Renaming/RenamePreparation.h"
#include "KestruneCore/Services/Tagging/TagReadJob.h"
#include "KestruneCore/Services/Tagging/TagWritingService.h"
#include "KestruneCore/Services/Tagging/Writers/MP3TagWriter.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

Track listed(const fs::path& path) {
    Track t;
    t.id = KestruneSupport::UUID::random();
    t.fingerprint.absolutePath = path.string();
    t.tags.title = "Stored " + path.filename().string();
    return t;
}

std::vector<TagReadOutcome> drain(TagReadChannel& channel) {
    std::vector<TagReadOutcome> out;
    while (auto outcome = channel.next())
        out.push_back(std::move(*outcome));
    return out;
}

} // namespace

// One outcome per listed track, in list order: a readable file with its tags, a FIFO under an
// audio name as a failed read with its reason (never a hang), a format whose tags are not written,
// and a file gone since the scan. A rename takes the stored tags where the file's were not read.
TEST(TagReadJob, ReadsEachListedFileOnceInOrderAndNeverHangsOnAFifo) {
    VelmoraTest::TaggingSandbox sandbox;
    PersistenceController store{sandbox / "library.sqlite"};
    TagWriteLogRepository log{store.dbPool()};
    TagWritingService service{{std::make_shared<MP3TagWriter>(sandbox.backups())}, &log, sandbox.log()};
    const fs::path mp3 = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "", 1.0);
    service.write(TagWriteRequest{.bpm = 123}, mp3, TagFieldPolicySet::djDefaults());
    const fs::path fifo = sandbox / "pipe.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path wav = sandbox / "song.wav";
    VelmoraTest::writeBytes(wav, {0, 1, 2});
    const fs::path gone = sandbox / "gone.mp3";

    const auto started = std::chrono::steady_clock::now();
    const auto outcomes =
        drain(*TagReadJob::start({listed(mp3), listed(fifo), listed(wav), listed(gone)}, &service));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_EQ(outcomes.size(), 4u);

    EXPECT_EQ(outcomes[0].track.fingerprint.absolutePath, mp3.string());
    EXPECT_TRUE(outcomes[0].present && outcomes[0].file && outcomes[0].taggable);
    ASSERT_TRUE(outcomes[0].tags);
    EXPECT_EQ(outcomes[0].tags->bpm, 123);
    EXPECT_FALSE(outcomes[0].failure);

    EXPECT_TRUE(outcomes[1].present);
    EXPECT_FALSE(outcomes[1].file); // no regular file
    EXPECT_FALSE(outcomes[1].tags);
    ASSERT_TRUE(outcomes[1].failure);
    EXPECT_FALSE(outcomes[1].failure->empty());

    EXPECT_TRUE(outcomes[2].present && outcomes[2].file);
    EXPECT_FALSE(outcomes[2].taggable);
    EXPECT_FALSE(outcomes[2].tags || outcomes[2].failure);

    EXPECT_FALSE(outcomes[3].present);
    EXPECT_FALSE(outcomes[3].file);

    const auto read = RenamePreparation::input(outcomes[0]);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->tags.bpm, 123);
    const auto stored = RenamePreparation::input(outcomes[2]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->tags.title, "Stored song.wav");
    EXPECT_FALSE(RenamePreparation::input(outcomes[3]));
}

// Without a service nothing is read; the files are only looked at.
TEST(TagReadJob, WithoutAServiceOnlyLooksAtTheFiles) {
    VelmoraTest::TaggingSandbox sandbox;
    const fs::path mp3 = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "", 1.0);
    const auto outcomes = drain(*TagReadJob::start({listed(mp3)}, nullptr));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].file && outcomes[0].taggable);
    EXPECT_FALSE(outcomes[0].tags || outcomes[0].failure);
}
