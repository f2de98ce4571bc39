/*
 * Checks how the app reports a library it cannot store to or read: a full disk, a read-only file,
 * another program's database, damage, a newer version or a failed query. Most tests prepare a
 * database file, build a model on it and then look at the store's fault, the status text or the
 * banner. runScan plays the scanner's part by sending events into the scan's channel. The
 * full-disk tests use a real small mount and are skipped where mounting is not permitted.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <QPushButton>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sqlite3.h>
#include <unistd.h>

#include "App/Library/LibraryFaultBanner.h"
#include "App/Library/LibraryTab.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Library/StatusText.h"
#include "App/Shell/MainWindow.h"
#include "KestruneCore/Database/DatabaseConnection.h"
#include "KestruneSupport/DebugLog.h"
#include "tests/App/LibraryFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Unprivileged.h"

using namespace KestruneCore;
using namespace VelmoraTest;

namespace {

// A library model whose database lives at `database` instead of the fixture's own place.
std::unique_ptr<LibraryViewModel> modelWithDatabaseAt(LibraryFixture& f,
                                                      const std::filesystem::path& database) {
    // Both settings are needed: openDatabase decides what is opened, while databasePath is the
    // path the banner names even when opening throws. The opener captures the path by value
    // because the model keeps it after this function has returned, and moving a damaged library
    // aside opens a new one.
    auto env = f.environment();
    env.databasePath = database;
    env.openDatabase = [database] { return std::make_unique<PersistenceController>(database); };
    auto model = std::make_unique<LibraryViewModel>(env);
    processEventsUntil([&] { return false; }, 0.05); // the start-up restore
    return model;
}

// A 2 MiB tmpfs, unmounted when the test ends.
class SmallTmpfs {
public:
    explicit SmallTmpfs(std::filesystem::path at) : path_(std::move(at)) {
        std::filesystem::create_directories(path_);
        // Mounting needs privileges, so a failure is recorded and left for the caller to test
        // through mounted(). errno is copied right away, before another call can overwrite it, and
        // means something only when mounted_ is false.
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0;
        error_ = errno;
    }
    ~SmallTmpfs() {
        // The lazy detach works even if a file on the mount is still open, where a plain unmount
        // would report it busy. Nothing is unmounted when the mount failed.
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string error() const { return std::strerror(error_); }
    // Fills what is left with one file.
    void fill() const {
        const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> block(4096, 'x');
        // A short write still counts as progress; the loop ends when write returns -1 because no
        // space is left.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    int error_ = 0;
};

Track bulkyTrack(const SourceItem& source, int i) {
    const std::string path = source.path + "/" + std::to_string(i) + ".mp3";
    if (!std::filesystem::exists(path))
        writeBytes(path, {0});
    Track t = makeTrack(source.id, path);
    t.codec = AudioCodec::mp3;
    t.grade = QualityGrade::good;
    t.spectrumPoints = std::vector<SpectrumPoint>(1000, SpectrumPoint{0.5 + i, -3.0}); // kilobytes a row
    return t;
}

void runScan(LibraryFixture& f, LibraryViewModel& model, const SourceItem& source, int from, int to) {
    // Channels are indexed from zero in the order the scans start, so the count taken before the
    // start is the index of the scan about to begin: after one earlier scan it is 1. Taken after
    // scan(), it could point one too far.
    const std::size_t earlier = f.scansStarted(); // every earlier scan has ended
    model.scan(source, false);
    const auto channel = f.channel(earlier);
    // The range is half open: 20 to 170 sends files 20 through 169, which is 150 results, the same
    // number as totalFiles.
    for (int i = from; i < to; ++i)
        channel->send(ScanEvents::FileFinished{bulkyTrack(source, i)});
    ScanSummary summary;
    summary.totalFiles = to - from;
    channel->send(ScanEvents::Completed{summary});
    channel->finish();
    ASSERT_TRUE(processEventsUntil([&] { return !model.isScanning(); }));
    model.awaitCurrentScan();
}

} // namespace

// A scan on a full disk says how many results were not kept and why, never "Scanned" alone; the rows
// stored before stay, also after a relaunch on the still-full disk.
TEST(LibraryFault, FullDiskScanSaysWhatWasNotSavedAndKeepsEarlierRows) {
    LibraryFixture f;
    // Declared after the fixture and before the model, so that at the end the model closes first,
    // then the disk is unmounted, and the fixture that holds the mount point goes last.
    SmallTmpfs data(f.dir / "data");
    if (!data.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << data.error() << "); needs CAP_SYS_ADMIN";
    const auto database = f.dir / "data" / "library.sqlite";
    auto model = modelWithDatabaseAt(f, database);
    ASSERT_FALSE(model->store().fault());
    f.picks = {f.folder("music").string()};
    model->promptAddFolder();
    ASSERT_EQ(model->sources().size(), 1u);
    const SourceItem source = model->sources()[0];

    runScan(f, *model, source, 0, 20);
    ASSERT_EQ(model->store().persistence()->tracks(source.id).size(), 20u);
    EXPECT_EQ(StatusText::describe(*model).text.left(7), "Scanned");

    // The disk is filled only after twenty rows are stored, so the second scan meets a working
    // library that runs out of space, not one that failed to open.
    data.fill();
    runScan(f, *model, source, 20, 170);
    const ScanSummary& summary = model->scanPhase().summary;
    // The exact number lost is not fixed, because some rows may still fit, so the expected text
    // takes it from the summary. With 40 lost it must read "Scanned 150 — 40 not saved: disk
    // full".
    EXPECT_GT(summary.notSaved, 0);
    EXPECT_EQ(summary.notSavedReason, "disk full");
    const QString text = StatusText::describe(*model).text;
    EXPECT_EQ(text, QString("Scanned 150 \u2014 %1 not saved: disk full").arg(summary.notSaved))
        << text.toStdString();
    EXPECT_GE(model->store().persistence()->tracks(source.id).size(), 20u);

    // The first model is destroyed before the second opens the file, as in a real relaunch. The
    // summary reference points into the old model and must not be used past here; source is a copy
    // and stays valid.
    model.reset();
    auto relaunched = modelWithDatabaseAt(f, database);
    ASSERT_NE(relaunched->store().persistence(), nullptr);
    EXPECT_GE(relaunched->store().persistence()->tracks(source.id).size(), 20u);
}

// A library already in WAL mode that its user may not write opens (the read-only open does not
// fail), and the window says that nothing can be stored.
TEST(LibraryFault, ReadOnlyLibraryIsShown) {
    if (auto missing = unprivilegedUnavailable(); !missing.empty())
        GTEST_SKIP() << missing;
    UnprivilegedDir dir;
    const auto database = dir / "library.sqlite";
    { PersistenceController created(database); }
    // Mode 0444 takes write permission from everyone, but root is not bound by permission bits.
    // That is why the body runs unprivileged and the test is skipped where that cannot be
    // arranged.
    dir.handOver(database, 0444);
    // The callback returns its finding as a string, the fault's kind as a number followed by its
    // path, and the comparison is made outside. The log is declared before the model so that it
    // outlives it.
    const std::string seen = runUnprivileged([&] {
        KestruneSupport::DebugLog::Options options;
        options.directory = dir / "logs";
        options.echoToStandardOutput = false;
        KestruneSupport::DebugLog log(options);
        LibraryViewModel::Environment env;
        env.log = &log;
        env.databasePath = database;
        env.openDatabase = [&] { return std::make_unique<PersistenceController>(database); };
        auto model = std::make_unique<LibraryViewModel>(env);
        const auto& fault = model->store().fault();
        if (!fault)
            return std::string("no fault");
        return fmt::format("{} {}", static_cast<int>(fault->kind), fault->path.string());
    });
    EXPECT_EQ(seen, fmt::format("{} {}", static_cast<int>(LibraryFault::Kind::readOnly), database.string()));
}

// Another program's database where the library belongs is shown, and left as it was.
TEST(LibraryFault, AnotherProgramsDatabaseIsShownAndLeftAlone) {
    LibraryFixture f;
    const auto database = f.dir / "theirs.sqlite";
    {
        // The file is a valid SQLite database without the library's own tables, so it has to be
        // recognised by its content. The scope closes the connection before the size is taken.
        DatabaseConnection db(database.string(), DatabaseConnection::Mode::readWriteCreate, 1000);
        db.executeScript("CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('keep me')");
    }
    const auto before = std::filesystem::file_size(database);
    auto model = modelWithDatabaseAt(f, database);
    ASSERT_TRUE(model->store().fault());
    EXPECT_EQ(model->store().fault()->kind, LibraryFault::Kind::foreignFile);
    EXPECT_EQ(model->store().fault()->path, database);
    LibraryFaultBanner banner(*model);
    EXPECT_TRUE(banner.text().contains(QString::fromStdString(database.string())));
    // The banner is never shown here, so isVisible would be false for the button in any case.
    // isVisibleTo asks whether it would appear if the banner did.
    EXPECT_FALSE(banner.moveAsideButton().isVisibleTo(&banner));
    EXPECT_EQ(std::filesystem::file_size(database), before);
}

// A damaged library is offered to be moved aside; the old file is kept under a new name and a new
// library starts with the same folders.
TEST(LibraryFault, DamagedLibraryIsOfferedToBeMovedAside) {
    LibraryFixture f;
    const auto database = f.dir / "library.sqlite";
    {
        PersistenceController store(database);
        std::vector<Track> rows;
        const KestruneSupport::UUID source = KestruneSupport::UUID::random();
        store.upsertSource(Source{
            source, "Music", {1, 2, 3}, KestruneSupport::Date::now(), std::nullopt, SourceKind::source});
        for (int i = 0; i < 200; ++i) {
            Track t = makeTrack(source, fmt::format("/m/{}.mp3", i));
            t.spectrumPoints = std::vector<SpectrumPoint>(100, SpectrumPoint{1.0 * i, -3.0});
            rows.push_back(t);
        }
        store.upsertTracks(rows);
    }
    {
        // Garbage over every page after the first: the header still says "SQLite".
        std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
        const auto size = static_cast<std::streamoff>(std::filesystem::file_size(database));
        const std::string junk(4096, '\x5a');
        // Overwriting starts at byte 4096 and leaves the first block alone. For a file of 40960
        // bytes it writes at 4096, 8192 and so on up to 36864, nine blocks that end exactly at the
        // old size.
        for (std::streamoff at = 4096; at < size; at += 4096) {
            file.seekp(at);
            file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
    }
    auto model = modelWithDatabaseAt(f, database);
    LibraryTab tab(appContextOf(*model), *model);
    tab.resize(1000, 700);
    tab.show();
    // Opening need not touch the damaged pages, so the fault is expected only after the check has
    // run. Without awaitCheck the next line would race with the background work.
    model->store().checkInBackground();
    model->store().awaitCheck();
    ASSERT_TRUE(model->store().fault());
    EXPECT_EQ(model->store().fault()->kind, LibraryFault::Kind::damaged);
    LibraryFaultBanner& banner = tab.faultBanner();
    EXPECT_TRUE(banner.isVisible());
    EXPECT_TRUE(banner.text().contains("damaged")) << banner.text().toStdString();
    ASSERT_TRUE(banner.moveAsideButton().isVisible());

    // No events are run after the click, so the whole exchange has to happen inside it: the old
    // file is renamed, a new library is opened, the fault is cleared and the banner hides.
    banner.moveAsideButton().click();
    EXPECT_FALSE(model->store().fault());
    EXPECT_FALSE(banner.isVisible());
    ASSERT_NE(model->store().persistence(), nullptr);
    std::vector<std::string> kept;
    for (const auto& name : namesIn(f.dir.path()))
        if (name.rfind("library.sqlite.damaged-", 0) == 0)
            kept.push_back(name);
    ASSERT_EQ(kept.size(), 1u) << "the damaged file is kept, not deleted";
}

// A failed read of the folder's stored tracks stays on screen after a scan of it ends: the scan could
// not start from them, and "Scanned" would hide that.
TEST(LibraryFault, TrackReadErrorIsNotOverwrittenByScanned) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    f.picks = {f.folder("music").string()};
    model->promptAddFolder();
    ASSERT_EQ(model->sources().size(), 1u);
    const SourceItem source = model->sources()[0];
    {
        // Renaming the table through a second connection makes reading the tracks fail while the
        // file itself stays a well-formed database, so this is a query error and not a damaged
        // library.
        DatabaseConnection db((f.dir / "library.sqlite").string(), DatabaseConnection::Mode::readWriteCreate,
                              1000);
        db.executeScript("ALTER TABLE track RENAME TO track_elsewhere");
    }
    model->loadCachedTracks(source.id);
    model->awaitListing();
    ASSERT_EQ(model->scanPhase().kind, ScanPhase::Kind::failed);
    const QString error = StatusText::describe(*model).text;
    EXPECT_TRUE(error.startsWith("Could not read the folder's tracks")) << error.toStdString();
    runScan(f, *model, source, 0, 3);
    EXPECT_EQ(StatusText::describe(*model).text, error);
}

// A library that cannot be opened on a full disk says so and what to do; SQLite's own words (a
// "disk I/O error" while it grows its files) go to the debug log.
TEST(LibraryFault, AFullDiskAtLaunchIsNamed) {
    LibraryFixture f;
    SmallTmpfs data(f.dir / "data");
    if (!data.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << data.error() << "); needs CAP_SYS_ADMIN";
    // The disk is filled before the model exists, so the library cannot be created at all. The
    // model must still be constructed and carry a fault.
    data.fill();
    const auto database = f.dir / "data" / "library.sqlite";
    auto model = modelWithDatabaseAt(f, database);
    ASSERT_TRUE(model->store().fault());
    LibraryFaultBanner banner(*model);
    EXPECT_EQ(
        banner.text().toStdString(),
        fmt::format("The library could not be opened, so nothing is saved. The disk it is on is full. Free "
                    "some space, then quit Velmora and open it again. ({})",
                    database.string()));
}

// Every cause of a fault in the banner's plain words, with the file's path; never SQLite's code,
// message or statement.
TEST(LibraryFault, BannerTextsNameTheCauseAndWhatToDo) {
    LibraryFixture f;
    const auto database = f.dir / "library.sqlite";
    const std::string statement = "PRAGMA journal_mode = WAL";
    // An exception_ptr keeps the type of the object it holds, so different exceptions can share
    // one table and be rethrown unchanged from the opener.
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    // The cases show what decides the text. Two I/O errors are told apart by errno: ENOSPC is
    // reported as a full disk, EIO as a read or write error. Two others share SQLITE_CANTOPEN, yet
    // NewerLibraryError gets its own text, so the code alone is not enough. An exception that is
    // not a DatabaseError falls back to pointing at the debug log.
    const Case cases[] = {
        {std::make_exception_ptr(DatabaseError(
             SQLITE_IOERR_WRITE, "SQLite error 778: disk I/O error - while executing `" + statement + "`",
             statement, ENOSPC)),
         "The library could not be opened, so nothing is saved. The disk it is on is full. Free some space, "
         "then "
         "quit Velmora and open it again."},
        {std::make_exception_ptr(DatabaseError(SQLITE_FULL, "SQLite error 13: database or disk is full")),
         "The library could not be opened, so nothing is saved. The disk it is on is full. Free some space, "
         "then "
         "quit Velmora and open it again."},
        {std::make_exception_ptr(
             DatabaseError(SQLITE_IOERR_READ, "SQLite error 266: disk I/O error", {}, EIO)),
         "The library could not be opened, so nothing is saved. The disk it is on reported a read or write "
         "error. Check that the disk is connected and working, then quit Velmora and open it again."},
        {std::make_exception_ptr(
             DatabaseError(SQLITE_CANTOPEN, "Cannot open the database at /x: unable to open database file")),
         "The library could not be opened, so nothing is saved. Its file or folder could not be opened. "
         "Check "
         "that the folder exists and that you may write to it, then quit Velmora and open it again."},
        {std::make_exception_ptr(DatabaseError(SQLITE_BUSY, "SQLite error 5: database is locked")),
         "The library could not be opened, so nothing is saved. Another program is using it. Quit that "
         "program, then quit Velmora and open it again."},
        {std::make_exception_ptr(std::runtime_error("std::bad_variant_access")),
         "The library could not be opened, so nothing is saved. Something went wrong while opening it; the "
         "details are in the debug log."},
        {std::make_exception_ptr(DatabaseError(SQLITE_CORRUPT, "SQLite error 11: database disk image is "
                                                               "malformed - while executing `SELECT 1`")),
         "The library database is damaged. You can move it aside, keeping it, and start a new library; your "
         "folders stay and are scanned again."},
        {std::make_exception_ptr(NewerLibraryError(SQLITE_CANTOPEN, "unknown migrations: v99")),
         "This library was saved by a newer version of Velmora, so this version leaves it unchanged and "
         "saves "
         "nothing. Open it with the newer version."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto env = f.environment();
        env.databasePath = database;
        // The return type is spelled out because the body only rethrows and would otherwise be
        // deduced as void. Nothing here catches the exception, so the model has to turn it into a
        // fault itself.
        env.openDatabase = [&]() -> std::unique_ptr<PersistenceController> {
            std::rethrow_exception(c.error);
        };
        LibraryViewModel model(env);
        LibraryFaultBanner banner(model);
        EXPECT_EQ(banner.text().toStdString(), fmt::format("{} ({})", c.text, database.string()));
    }
}

// A library saved by a newer version is named as such, offered nothing that would change it, and
// left as it was.
TEST(LibraryFault, ALibraryOfANewerVersionIsNamedAndLeftAlone) {
    LibraryFixture f;
    const auto database = f.dir / "newer.sqlite";
    { PersistenceController created(database); }
    {
        DatabaseConnection db(database.string(), DatabaseConnection::Mode::readWriteCreate, 1000);
        // One migration identifier that this program does not know is enough to mark the library
        // as newer; the rest of the file is what the program has just created.
        db.executeScript("INSERT INTO schema_migrations (identifier) VALUES ('v99-playlists')");
    }
    // The whole content is kept, not just the size, so that a change within the existing pages
    // would be noticed too. It is read after both connections have closed.
    const auto before = readBytes(database);
    auto model = modelWithDatabaseAt(f, database);
    ASSERT_TRUE(model->store().fault());
    EXPECT_EQ(model->store().fault()->kind, LibraryFault::Kind::newerVersion);
    EXPECT_EQ(model->store().persistence(), nullptr);
    LibraryFaultBanner banner(*model);
    EXPECT_TRUE(banner.text().startsWith("This library was saved by a newer version of Velmora"))
        << banner.text().toStdString();
    EXPECT_FALSE(banner.moveAsideButton().isVisibleTo(&banner));
    EXPECT_EQ(readBytes(database), before);
}
