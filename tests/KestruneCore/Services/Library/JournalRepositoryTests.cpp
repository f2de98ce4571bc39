/*
 * These tests cover the conversion between paths and file URLs, and the log tables that store
 * paths in that form. Receipts for tag writes and renames are recorded through their repositories
 * into a fresh database, and the rows are then read back with plain SQL, so the stored text itself
 * is checked.
 */
#include <gtest/gtest.h>

#include "KestruneSupport/FileURL.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Renaming/RenameLogRepository.h"
#include "KestruneCore/Services/Tagging/TagWriteLogRepository.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;

namespace {

TEST(FileURL, PathsRoundTripThroughPercentEncoding) {
    EXPECT_EQ(KestruneSupport::fileURLString("/Music/A B/#1 100%.mp3"),
              "file:///Music/A%20B/%231%20100%25.mp3");
    // The second path holds a byte that is not valid UTF-8 and a control character. Encoding works
    // on bytes, so both come back unchanged.
    for (std::string path : {"/a", "/M\xC3\xBCsik/\xFF\x01 ?#%", "/x/(1) [2] & 'y'.flac"}) {
        auto back = KestruneSupport::pathFromFileURLString(KestruneSupport::fileURLString(path));
        ASSERT_TRUE(back) << path;
        EXPECT_EQ(back->string(), path);
    }
    // The host "localhost" counts as this machine, and an escaped slash becomes an ordinary one.
    // Refused are another scheme, another host, an escape cut short and an escaped zero byte,
    // which cannot be part of a path.
    EXPECT_EQ(KestruneSupport::pathFromFileURLString("file://localhost/a%2Fb")->string(), "/a/b");
    EXPECT_FALSE(KestruneSupport::pathFromFileURLString("http://x/a"));
    EXPECT_FALSE(KestruneSupport::pathFromFileURLString("file://host/a"));
    EXPECT_FALSE(KestruneSupport::pathFromFileURLString("file:///a%2"));
    EXPECT_FALSE(KestruneSupport::pathFromFileURLString("file:///a%00b"));
}

TEST(JournalRepositories, ReceiptsLandInTheirTablesWithTheToolkitDate) {
    VelmoraTest::TempDir dir;
    const auto path = dir / "library.sqlite";
    PersistenceController store(path);
    TagWriteReceipt tag{KestruneSupport::UUID::random(),
                        "/Music/a b.mp3",
                        KestruneSupport::Date::fromMilliseconds(1709647629123),
                        {"title", "bpm"},
                        "/backups/x.mp3",
                        std::string(64, 'a'),
                        std::string(64, 'b')};
    TagWriteLogRepository(store.dbPool()).record(tag);
    TagWriteReceipt badText = tag;
    badText.id = KestruneSupport::UUID::random();
    // This lone byte is not valid UTF-8 and cannot be put into JSON. The receipt is still
    // recorded, with an empty list for its fields.
    badText.changedFields = {"\xff"};
    TagWriteLogRepository(store.dbPool()).record(badText);
    // In SQLite, joining with || gives NULL as soon as one part is NULL, so the expected text also
    // requires each of these columns to be filled. The 123 milliseconds must be kept.
    EXPECT_EQ(
        VelmoraTest::querySQL(path,
                              "SELECT id || '|' || file_url || '|' || written_at || '|' || "
                              "changed_fields_json || '|' || backup_path FROM tag_write_log ORDER BY rowid"),
        (std::vector<std::string>{
            tag.id.uuidString() +
                "|file:///Music/a%20b.mp3|2024-03-05 14:07:09.123|[\"title\",\"bpm\"]|file:///backups/x.mp3",
            badText.id.uuidString() +
                "|file:///Music/a%20b.mp3|2024-03-05 14:07:09.123|[]|file:///backups/x.mp3"}));
    EXPECT_THROW(TagWriteLogRepository(store.dbPool()).record(tag), DatabaseError); // same id twice

    RenameReceipt rename{KestruneSupport::UUID::random(), KestruneSupport::UUID::random(), "/m/old.mp3",
                         "/m/new.mp3", KestruneSupport::Date::fromMilliseconds(1709647629000)};
    RenameLogRepository(store.dbPool()).record(rename);
    // The creation time is not part of the receipt, so only its length is checked: "2024-03-05
    // 14:07:09" has 19 characters, without milliseconds.
    EXPECT_EQ(VelmoraTest::querySQL(path, "SELECT track_id || '|' || old_path || '|' || new_path || '|' || "
                                          "renamed_at || '|' || length(created_at) FROM rename_log"),
              std::vector<std::string>{rename.trackID.uuidString() +
                                       "|file:///m/old.mp3|file:///m/new.mp3|2024-03-05 14:07:09.000|19"});
}

} // namespace
