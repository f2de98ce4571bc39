#include <gtest/gtest.h>

#include <thread>

#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Tagging/TagWriteLogRepository.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;

namespace {

TagWriteReceipt receiptAt(long long ms, std::filesystem::path file = "/Music/a b.flac") {
    return TagWriteReceipt{UUID::random(),        std::move(file),          Date::fromMilliseconds(ms),
                           {"bpm", "camelotKey"}, "/data/TagBackups/x.bak", std::string(64, 'a'),
                           std::string(64, 'a')};
}

class TagWriteLog : public ::testing::Test {
protected:
    VelmoraTest::TempDir dir;
    std::filesystem::path db = dir / "library.sqlite";
    PersistenceController store{db};
    TagWriteLogRepository log{store.dbPool()};
};

TEST_F(TagWriteLog, ReceiptsComeBackNewestFirstAndGoOneByOne) {
    EXPECT_TRUE(log.findAll().receipts.empty());
    EXPECT_FALSE(log.findByID(UUID::random()));

    const auto a = receiptAt(1709647629001, "/M\xC3\xBCsik/a b#1.mp3");
    auto b = receiptAt(1709647629003);
    b.changedFields = {};
    const auto c = receiptAt(1709647629002);
    for (const auto& r : {a, b, c})
        log.record(r);
    const auto all = log.findAll();
    EXPECT_EQ(all.receipts, (std::vector<TagWriteReceipt>{b, c, a}));
    EXPECT_TRUE(all.unreadable.empty());
    EXPECT_EQ(log.findByID(a.id), a);
    EXPECT_EQ(VelmoraTest::querySQL(db, "SELECT changed_fields_json FROM tag_write_log WHERE id = '" +
                                            b.id.uuidString() + "'"),
              std::vector<std::string>{"[]"});

    auto relative = receiptAt(1);
    relative.fileURL = "music/a.flac";
    EXPECT_THROW(log.record(relative), std::invalid_argument); // an undo could not find it

    log.deleteReceipt(b.id);
    log.deleteReceipt(UUID::random()); // no row: no error
    EXPECT_EQ(log.findAll().receipts, (std::vector<TagWriteReceipt>{c, a}));
}

TEST_F(TagWriteLog, RowsThatAreNoReceiptsAreReportedNotInvented) {
    const auto good = receiptAt(1709647629000);
    log.record(good);
    const auto insert = [&](const std::string& id, const std::string& url, const std::string& when,
                            const std::string& fields) {
        VelmoraTest::runSQL(db, "INSERT INTO tag_write_log (id, file_url, written_at, changed_fields_json, "
                                "backup_path, pre_audio_sha256, post_audio_sha256) VALUES ('" +
                                    id + "', '" + url + "', '" + when + "', '" + fields +
                                    "', 'file:///b.bak', 'x', 'x')");
    };
    const std::string okID = UUID::random().uuidString();
    insert("not-a-uuid", "file:///a.mp3", "2024-03-05 14:07:10.000", "[]");
    insert(UUID::random().uuidString(), "/plain/path.mp3", "2024-03-05 14:07:11.000", "[]");
    insert(UUID::random().uuidString(), "file:///a.mp3", "yesterday", "[]");
    insert(okID, "file:///a.mp3", "2024-03-05 14:07:12.000", "not json");

    const auto all = log.findAll();
    ASSERT_EQ(all.receipts.size(), 2u);
    EXPECT_EQ(all.receipts[0].id.uuidString(), okID);
    EXPECT_TRUE(all.receipts[0].changedFields.empty()); // a damaged list only loses the count
    EXPECT_EQ(all.receipts[1], good);
    std::vector<std::string> reasons;
    for (const auto& row : all.unreadable)
        reasons.push_back(row.reason);
    // Ordered as stored: the text "yesterday" sorts after every date.
    EXPECT_EQ(reasons, (std::vector<std::string>{"the time \"yesterday\" cannot be read",
                                                 "the file location \"/plain/path.mp3\" is not a file URL",
                                                 "the id is not a UUID"}));
}

TEST(TagWriteLogPools, TwoPoolsLoggingAtOnceLoseNoRow) {
    VelmoraTest::TempDir dir;
    const auto db = dir / "library.sqlite";
    PersistenceController first(db);
    PersistenceController second(db);
    constexpr int perPool = 150;
    const auto writeMany = [](PersistenceController& store, long long base) {
        TagWriteLogRepository log(store.dbPool());
        for (int i = 0; i < perPool; ++i)
            log.record(receiptAt(base + i));
    };
    std::thread a(writeMany, std::ref(first), 1000000);
    std::thread b(writeMany, std::ref(second), 2000000);
    a.join();
    b.join();
    EXPECT_EQ(TagWriteLogRepository(first.dbPool()).findAll().receipts.size(), 2u * perPool);
}

} // namespace
