/*
 * These tests drive a store that keeps folder references in a JSON file, going through its public
 * calls and then reading the file itself. A fixture supplies a temporary folder, a mount table and
 * one shared reference object. Every store built from the fixture points at the same file, so a
 * second store stands for a later launch and sees only what the first one wrote. The cases cover
 * order, renewal of stale references, damaged files, folders that cannot be written and two
 * processes adding at once. A separate test checks how access to a folder is started and stopped
 * around a body of code.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "KestruneCore/Services/Folders/BookmarkStore.h"
#include "KestruneSupport/Base64.h"
#include "KestruneSupport/Json.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

using namespace KestruneCore;

namespace {

// No test here fills the entries, so references are made and resolved with an empty mount table,
// and a folder can be found again only by its path.
class StaticMounts : public MountTable {
public:
    std::vector<MountedVolume> entries;
    std::vector<MountedVolume> mounts() const override { return entries; }
};

class BookmarkStoreTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: the references need the mount table
    // and the file path needs the temporary folder, so keep both pairs in this order.
    VelmoraTest::TempDir dir;
    std::shared_ptr<StaticMounts> mounts = std::make_shared<StaticMounts>();
    std::shared_ptr<FolderReferences> references = std::make_shared<FolderReferences>(mounts);
    std::filesystem::path file = dir / "bookmarks.json";

    std::filesystem::path folder(const std::string& name) {
        std::filesystem::create_directories(dir / name);
        return dir / name;
    }
    // Each call builds a fresh store on the same file. Comparing a new store with an old one
    // therefore tests what reached the disk, not what is held in memory.
    BookmarkStore store() { return BookmarkStore(file, references); }
    KestruneSupport::Json fileJSON() {
        auto bytes = VelmoraTest::readBytes(file);
        return KestruneSupport::Json::parse(std::string(bytes.begin(), bytes.end()));
    }
};

TEST_F(BookmarkStoreTest, AddListRemoveAndReload) {
    auto s = store();
    EXPECT_TRUE(s.list().empty());
    // Listing alone must not create the file; it first appears with an added folder.
    EXPECT_FALSE(std::filesystem::exists(file));
    // Without a display name the store falls back to the last part of the path, here "Techno".
    auto techno = s.add(folder("Techno"), std::nullopt, SourceKind::source);
    EXPECT_EQ(techno.displayName, "Techno");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a later whole second
    auto review = s.add(folder("Review"), "For review", SourceKind::reviewDestination);
    auto house = s.add(folder("House"), "House", SourceKind::source);
    EXPECT_EQ(s.list(SourceKind::reviewDestination), std::vector<BookmarkStore::Entry>{review});
    EXPECT_EQ(s.list().size(), 3u);
    EXPECT_EQ(s.list().front().id, techno.id);
    s.remove(techno.id);
    // Removing an id that is not in the store neither throws nor drops another entry: three were
    // added, one was removed, and the file must hold two.
    s.remove(KestruneSupport::UUID::random());

    KestruneSupport::Json json = fileJSON();
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 2u);
    // The key is left out, not written as null, until a resolve has recorded a time.
    EXPECT_FALSE(json[0].contains("lastResolvedAt"));
    // The text form of a UUID is 32 hex digits and four hyphens, 36 characters.
    EXPECT_EQ(json[0]["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(json[0]["addedAt"].get<std::string>().size(), 20u); // 2024-03-05T14:07:09Z

    auto reloaded = store();
    auto listed = reloaded.list();
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& e : listed) {
        // Only two entries are left, so an id that is not the review one has to be the house one.
        // If the removed folder came back instead, its name would fail the comparison.
        const auto& original = e.id == review.id ? review : house;
        EXPECT_EQ(e.displayName, original.displayName);
        EXPECT_EQ(e.bookmarkData, original.bookmarkData);
        EXPECT_EQ(e.kind, original.kind);
        // The fraction of a second is lost on the way through the file, so the reloaded time is
        // whole and may differ from the one in memory, but by no more than a second.
        EXPECT_EQ(e.addedAt.timeIntervalSince1970, std::floor(e.addedAt.timeIntervalSince1970));
        EXPECT_LE(std::abs(e.addedAt.timeIntervalSince1970 - original.addedAt.timeIntervalSince1970), 1.0);
    }
}

// The file keeps whole seconds, so folders added within one second come back with equal times; they
// must still come back, and be written again, in the order they were added, not by their ids.
TEST_F(BookmarkStoreTest, FoldersAddedInOneSecondKeepTheirOrderAcrossReloadsAndRewrites) {
    // A multiple of 1000 milliseconds is a whole second, so encoding this time loses nothing and
    // all three entries really tie.
    const KestruneSupport::Date second = KestruneSupport::Date::fromMilliseconds(1'700'000'000'000);
    std::vector<BookmarkStore::Entry> added;
    // The order FF, 00, 88 is neither ascending (00, 88, FF) nor descending (FF, 88, 00) by id, so
    // sorting on ids in either direction would be noticed.
    for (const char* id : {"FFFFFFFF-0000-4000-8000-000000000000", "00000000-0000-4000-8000-000000000000",
                           "88888888-0000-4000-8000-000000000000"}) {
        BookmarkStore::Entry e;
        e.id = *KestruneSupport::UUID::parse(id);
        e.displayName = id;
        e.bookmarkData = references->create(folder(id));
        e.addedAt = second;
        added.push_back(e);
    }
    // The file is written directly because add() takes neither an id nor a time, and the test
    // needs to fix both.
    const std::string text = BookmarkStore::encode(added);
    VelmoraTest::writeBytes(file, std::vector<std::uint8_t>(text.begin(), text.end()));
    auto ids = [](const std::vector<BookmarkStore::Entry>& entries) {
        std::vector<KestruneSupport::UUID> out;
        for (const auto& e : entries)
            out.push_back(e.id);
        return out;
    };
    const std::vector<KestruneSupport::UUID> inOrder = ids(added);
    EXPECT_EQ(ids(BookmarkStore::decode(text)), inOrder);
    EXPECT_EQ(ids(store().list()), inOrder);

    {
        // Rewritten by a resolve of the middle one: the file keeps the order.
        auto s = store();
        s.resolve(added[1].id);
        EXPECT_EQ(ids(s.list()), inOrder);
    }
    EXPECT_EQ(ids(store().list()), inOrder);
    {
        // A removal and a later folder: the rest stay in order, the new one comes last.
        auto s = store();
        s.remove(added[0].id);
        // This entry gets the current time, which is after the fixed second of the others, so it
        // belongs at the end both by time and by order of adding.
        auto later = s.add(folder("Later"), std::nullopt, SourceKind::source);
        EXPECT_EQ(ids(store().list()),
                  (std::vector<KestruneSupport::UUID>{added[1].id, added[2].id, later.id}));
    }
}

TEST_F(BookmarkStoreTest, ResolveRecordsTheTimeAndRenewsStaleReferences) {
    auto s = store();
    auto e = s.add(folder("Techno"), std::nullopt, SourceKind::duplicateSource);
    auto resolved = s.resolve(e.id);
    EXPECT_EQ(resolved.url, std::filesystem::canonical(dir / "Techno"));
    EXPECT_FALSE(resolved.wasStale);
    EXPECT_TRUE(fileJSON()[0].contains("lastResolvedAt"));

    // Renaming keeps the first folder alive, so its inode stays in use and the new folder at the
    // same path must get a different one. The path still resolves, but to another folder, which is
    // what makes the reference stale.
    std::filesystem::rename(dir / "Techno", dir / "Old");
    folder("Techno");
    auto stale = s.resolve(e.id);
    EXPECT_TRUE(stale.wasStale);
    // A stale resolve replaces the stored reference both in memory and in the file, where the
    // bytes are kept as base64. The next resolve then finds the new folder unchanged and is no
    // longer stale.
    auto renewed = s.list().front().bookmarkData;
    EXPECT_NE(renewed, e.bookmarkData);
    EXPECT_EQ(KestruneSupport::base64Decode(fileJSON()[0]["bookmarkData"].get<std::string>()), renewed);
    EXPECT_FALSE(s.resolve(e.id).wasStale);

    const KestruneSupport::UUID unknown = KestruneSupport::UUID::random();
    // The snapshot shows that a failed lookup does not rewrite the file.
    const auto before = VelmoraTest::readBytes(file);
    try {
        s.resolve(unknown);
        FAIL();
    } catch (const BookmarkStoreError& err) {
        EXPECT_EQ(err.code(), 1);
        EXPECT_EQ(std::string(err.what()), "Unknown bookmark id " + unknown.uuidString());
    }
    EXPECT_EQ(VelmoraTest::readBytes(file), before);

    // The folder "Old" still exists, but nothing leads to it, so resolving fails. The error is the
    // reference's own type and not the store's, and the stored bytes must survive it so that a
    // folder which returns can be found again.
    std::filesystem::remove(dir / "Techno");
    EXPECT_THROW(s.resolve(e.id), FolderReferenceError);
    EXPECT_EQ(s.list().front().bookmarkData, renewed);
}

// A data folder that cannot be written (full disk, read-only) only loses the bookkeeping of when a
// folder was last found: the folder itself still resolves, with or without its lock file.
TEST_F(BookmarkStoreTest, FoldersStillResolveWhenTheirBookkeepingCannotBeWritten) {
    // Root is not held back by permission bits, so the refused write can only be produced without
    // privileges; where that cannot be arranged, the test is skipped.
    if (auto why = VelmoraTest::unprivilegedUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    VelmoraTest::UnprivilegedDir work;
    const std::string outcome = VelmoraTest::runUnprivileged([&]() -> std::string {
        std::filesystem::create_directories(work / "Techno");
        // The data folder is separate from the music folder so that taking away its write
        // permission leaves the folder to be resolved untouched.
        std::filesystem::create_directories(work / "data");
        const auto bookmarks = work / "data" / "bookmarks.json";
        const auto added =
            BookmarkStore(bookmarks, references).add(work / "Techno", std::nullopt, SourceKind::source);
        const auto before = VelmoraTest::readBytes(bookmarks);
        // Problems are collected as text and returned, so the single comparison after the run
        // names each one together with the pass that failed.
        std::string result;
        // The first pass keeps whatever lock file the add left behind. The second starts without
        // one, and the store cannot create it in a folder that refuses writes.
        for (bool withLockFile : {true, false}) {
            if (!withLockFile) {
                // Deleting a file needs write permission on its folder, which the first pass took
                // away, so it is given back before the lock file is removed.
                std::filesystem::permissions(work / "data", std::filesystem::perms::owner_all);
                std::filesystem::remove(bookmarks.string() + ".lock");
            }
            // Read and execute let the folder be listed and its files opened, while creating,
            // renaming or deleting entries in it is refused.
            std::filesystem::permissions(work / "data", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_exec);
            BookmarkStore store(bookmarks, references);
            const auto resolved = store.resolve(added.id);
            if (resolved.url != std::filesystem::canonical(work / "Techno"))
                result += "resolved to " + resolved.url.string() + "; ";
            if (store.list().size() != 1)
                result += "the folder is no longer listed; ";
            if (VelmoraTest::readBytes(bookmarks) != before)
                result += "the file changed; ";
        }
        return result.empty() ? "ok" : result;
    });
    EXPECT_EQ(outcome, "ok");
}

TEST_F(BookmarkStoreTest, AnUnreadableFileIsNeverOverwritten) {
    // The texts are, in order: no JSON, an id that is not a UUID, a time with a fraction of a
    // second, a kind with the wrong capital letter, and an object where an array is expected. One
    // bad entry makes the whole file unreadable; it is not skipped, since the next write would
    // then lose it.
    const std::vector<std::string> damaged = {
        "not json at all",
        R"([{"id": "nope", "displayName": "x", "bookmarkData": "", "addedAt": "2024-03-05T14:07:09Z", "kind": "source"}])",
        R"([{"id": "6F1C2D5E-0000-4000-8000-000000000001", "displayName": "x", "bookmarkData": "AA==", "addedAt": "2024-03-05T14:07:09.500Z", "kind": "source"}])",
        R"([{"id": "6F1C2D5E-0000-4000-8000-000000000001", "displayName": "x", "bookmarkData": "AA==", "addedAt": "2024-03-05T14:07:09Z", "kind": "Source"}])",
        R"({"entries": []})",
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        VelmoraTest::writeBytes(file, std::vector<std::uint8_t>(text.begin(), text.end()));
        auto s = store();
        EXPECT_THROW(s.list(), BookmarkStoreError);
        // The folder exists, so the exception can only come from loading the file. Adding and
        // removing must both load before they write, or they would replace the damaged text.
        EXPECT_THROW(s.add(folder("Techno"), std::nullopt, SourceKind::source), BookmarkStoreError);
        EXPECT_THROW(s.remove(KestruneSupport::UUID::random()), BookmarkStoreError);
        auto bytes = VelmoraTest::readBytes(file);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
    }
    // Once the file is mended, the same store loads it.
    auto s = store();
    VelmoraTest::writeBytes(file, {'x'});
    EXPECT_THROW(s.list(), BookmarkStoreError);
    // An extra key in an entry is accepted, unlike a wrong value in a known one.
    const std::string good =
        R"([{"id": "6F1C2D5E-0000-4000-8000-000000000001", "displayName": "x", "bookmarkData": "AA==", "addedAt": "2024-03-05T14:07:09Z", "kind": "reviewDestination", "unknown": 1}])";
    VelmoraTest::writeBytes(file, std::vector<std::uint8_t>(good.begin(), good.end()));
    auto listed = s.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].kind, SourceKind::reviewDestination);
    // "AA==" is base64 for a single zero byte. Listing hands the stored bytes back without
    // resolving them, so an entry is shown even if its reference leads nowhere.
    EXPECT_EQ(listed[0].bookmarkData, std::vector<std::uint8_t>{0});
}

// Counts access calls and refuses when told to.
class CountingReferences : public FolderReferences {
public:
    bool grant = true;
    // The counters are mutable because the overridden methods are const. Neither method looks at
    // the path, so the tests can pass one that does not exist.
    mutable int starts = 0, stops = 0;
    bool startAccess(const std::filesystem::path&) const override {
        ++starts;
        return grant;
    }
    void stopAccess(const std::filesystem::path&) const override { ++stops; }
};

// Two launches adding folders at once: each change starts from the file as the other left it.
TEST_F(BookmarkStoreTest, TwoProcessesAddingAtOnceLoseNothing) {
    constexpr int kEach = 20;
    // All folders are made before the fork, so the two processes compete only for the bookmark
    // file.
    for (int i = 0; i < 2 * kEach; ++i)
        folder("f" + std::to_string(i));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child adds f20 to f39 and the parent f0 to f19, so no folder is added twice and the
    // union must hold 40 names.
    const int first = child == 0 ? kEach : 0;
    {
        auto s = store();
        for (int i = first; i < first + kEach; ++i)
            s.add(dir / ("f" + std::to_string(i)), std::nullopt, SourceKind::source);
    }
    // _exit ends the child without running destructors or exit handlers, so it neither tears down
    // the fixture it shares with the parent nor goes on to run further tests. The store was closed
    // by the block above, as it would not be destroyed here.
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto s = store();
    // Display names come from the folder names, which all differ, so the size of the set counts
    // the folders that survived.
    std::set<std::string> names;
    for (const auto& e : s.list())
        names.insert(e.displayName);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(2 * kEach));
    // A removal in one store keeps what another store added meanwhile.
    auto other = store();
    const auto added = other.add(folder("late"), std::nullopt, SourceKind::source);
    // This store had read its list before the other one added a folder. The removal must start
    // from the file again: 40 plus one added minus one removed leaves 40, with the late folder
    // last.
    s.remove(s.list().front().id);
    EXPECT_EQ(store().list().size(), static_cast<std::size_t>(2 * kEach));
    EXPECT_EQ(store().list().back().id, added.id);
}

// Access that was granted is given back exactly once, whether the body returns or throws, and the
// body's value or exception reaches the caller. The counts add up over the three calls: stops go
// to 1, then to 2 after the exception, and stay at 2 when the start is refused, while starts reach
// 3.
TEST(WithSecurityScopedAccess, StopsOnceAfterAGrantedStartWhateverTheBodyDoes) {
    CountingReferences refs;
    EXPECT_EQ(withSecurityScopedAccess(
                  "/music", [] { return 7; }, refs),
              7);
    EXPECT_EQ(refs.stops, 1);
    EXPECT_THROW(withSecurityScopedAccess(
                     "/music", []() -> int { throw std::runtime_error("body"); }, refs),
                 std::runtime_error);
    EXPECT_EQ(refs.stops, 2);
    // A refused start does not keep the body from running; it only means there is no access to
    // give back.
    refs.grant = false;
    bool ran = false;
    withSecurityScopedAccess(
        "/music", [&] { ran = true; }, refs);
    EXPECT_TRUE(ran);
    EXPECT_EQ(refs.starts, 3);
    EXPECT_EQ(refs.stops, 2);
}

} // namespace
