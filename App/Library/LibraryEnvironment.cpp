/*
 * Connects the library model to the real services by filling an Environment with values and
 * callbacks. The bookmark file and the database path are settled while it is built; the catalog,
 * the migration, the database and the scan driver wait until their callback is called. A missing
 * data folder is logged and does not stop the building.
 */
#include "App/Library/LibraryViewModel.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>

#include "App/Library/FolderPicker.h"
#include "App/Library/ScanDriver.h"
#include "App/Shared/FileRevealer.h"
#include "KestruneCore/Services/Folders/BookmarkStore.h"
#include "KestruneCore/Services/Library/LegacySandboxMigration.h"
#include "KestruneCore/Services/Probe/ContainerProbeJob.h"
#include "KestruneSupport/ReadOnlyFile.h"
#include "KestruneSupport/AppIdentity.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/PathText.h"

using namespace KestruneCore;

namespace {

// The core's bookmark store behind the library model's folder interface.
class BookmarkStoreFolders : public FolderBookmarks {
public:
    explicit BookmarkStoreFolders(std::filesystem::path file) : store_(std::move(file)) {}

    Entry add(const std::string& path, SourceKind kind) override {
        return convert(store_.add(path, std::nullopt, kind));
    }
    void remove(const KestruneSupport::UUID& id) override { store_.remove(id); }
    std::vector<Entry> list(std::optional<SourceKind> kind) override {
        std::vector<Entry> out;
        for (const auto& e : store_.list(kind))
            out.push_back(convert(e));
        return out;
    }
    Resolved resolve(const KestruneSupport::UUID& id) override {
        auto r = store_.resolve(id);
        return Resolved{r.entryID, r.url.string(), r.wasStale};
    }

private:
    // Copied field by field, so the core's own Entry type stays behind this class.
    static Entry convert(const BookmarkStore::Entry& e) {
        return Entry{e.id, e.displayName, e.bookmarkData, e.addedAt, e.kind};
    }
    BookmarkStore store_;
};

} // namespace

std::shared_ptr<FolderBookmarks> makeBookmarkStoreFolders(const std::filesystem::path& file) {
    return std::make_shared<BookmarkStoreFolders>(file);
}

std::optional<ContainerKind> LibraryViewModel::Environment::standardContainerProbe(const std::string& path) {
    return ContainerProbeJob::probeFile(path);
}

LibraryViewModel::Environment
LibraryViewModel::Environment::standard(KestruneSupport::KeyValueStore& settings) {
    Environment env;
    // This pointer and the migration callback both refer to the caller's settings, so these must
    // outlive the returned Environment and its copies.
    env.settings = &settings;
    env.log = &KestruneSupport::DebugLog::shared();
    env.loadCatalog = [] { return DeviceProfileCatalog::loadBundled(); };
    env.runLegacyMigration = [&settings] {
        LegacySandboxMigration::runIfNeeded(KestruneSupport::kAppID, settings);
    };
    // Declared outside the try because both ways through it must leave a path for the bookmark
    // store made below.
    std::filesystem::path bookmarksFile;
    try {
        bookmarksFile = BookmarkStore::defaultStoreURL(KestruneSupport::kAppID);
    } catch (const std::exception& e) {
        // Never a fixed name in the shared temporary folder.
        bookmarksFile = KestruneSupport::privateTemporaryDirectory() / "bookmarks.json";
        env.log->log("library", "bookmark file in a temporary folder",
                     {{"path", KestruneSupport::storedPathText(bookmarksFile)}, {"error", e.what()}});
    }
    env.bookmarks = makeBookmarkStoreFolders(bookmarksFile);
    try {
        // When this throws, databasePath keeps its initial value and the rest is still filled in.
        env.databasePath = PersistenceController::defaultDatabaseURL(KestruneSupport::kAppID);
    } catch (const std::exception& e) {
        // The open below fails with the same reason, which the window shows.
        env.log->log("library", "no data folder for the library", {{"error", e.what()}});
    }
    // The path is worked out again instead of taken from databasePath, which may be unset after
    // the catch above; a missing data folder thus throws to whoever opens the database.
    env.openDatabase = [] {
        return std::make_unique<PersistenceController>(
            PersistenceController::defaultDatabaseURL(KestruneSupport::kAppID));
    };
    env.probeContainer = Environment::standardContainerProbe;
    env.pickFolder = [](const QString& prompt, const QString& message) -> std::optional<std::string> {
        const auto dialog = makeFolderDialog(prompt, message);
        // exec runs its own event loop until the dialog closes. Directory mode yields a single
        // folder, so the first entry is the whole answer.
        if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
            return std::nullopt;
        return dialog->selectedFiles().front().toStdString();
    };
    env.makeScanDriver = [] { return ScanDriver::makeStandard(); };
    env.reveal = revealInFileManager;
    env.openFile = openInDefaultProgram;
    env.confirm = [](const QString& title, const QString& message, const QString& action) {
        QMessageBox box(QMessageBox::Warning, title, message, QMessageBox::Cancel);
        // A message may quote names from disk; as plain text, one holding markup is shown as
        // written.
        box.setTextFormat(Qt::PlainText);
        QPushButton* confirm = box.addButton(action, QMessageBox::DestructiveRole);
        // Enter pressed right away declines, and Escape or closing the box counts as Cancel too,
        // so true comes back just for the action button.
        box.setDefaultButton(QMessageBox::Cancel);
        box.exec();
        return box.clickedButton() == confirm;
    };
    return env;
}
