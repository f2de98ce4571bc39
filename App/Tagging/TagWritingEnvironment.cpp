/*
 * Opens the database and the backup folder, turning to a temporary folder when either fails, then
 * builds the log, backup store, writers, service and undo manager on top of them. The constructor
 * turns such failures into state_ and message_ instead of letting them escape. Later objects hold
 * pointers or references to earlier ones, so both the building order and the order of the members
 * in the class matter.
 */
#include "App/Tagging/TagWritingEnvironment.h"

#include "App/Shared/AppContext.h"

#include "KestruneCore/Services/Tagging/TagWriteRecovery.h"
#include "KestruneCore/Services/Tagging/Writers/FLACTagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/M4ATagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/MP3TagWriter.h"
#include "KestruneSupport/AppIdentity.h"
#include "KestruneSupport/FileOps.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

// The places are stored as functions, so nothing is looked up or created until the constructor
// calls them inside its try blocks, where an exception leads to a fallback.
TagWritingEnvironment::Options TagWritingEnvironment::Options::standard() {
    Options o;
    o.databaseURL = [] { return PersistenceController::defaultDatabaseURL(KestruneSupport::kAppID); };
    o.backupRoot = [] { return TagBackupStore::defaultRoot(KestruneSupport::kAppID); };
    // Never a fixed name in the shared temporary folder: a private one of this process.
    o.fallbackFolder = [] { return KestruneSupport::privateTemporaryDirectory(); };
    o.debugLog = &KestruneSupport::DebugLog::shared();
    return o;
}

TagWritingEnvironment& TagWritingEnvironment::shared() {
    // Since the object is never deleted, the raw log pointer held by the background recovery stays
    // valid.
    static TagWritingEnvironment* instance = new TagWritingEnvironment(Options::standard());
    return *instance;
}

TagWritingEnvironment::TagWritingEnvironment(Options options) {
    KestruneSupport::DebugLog& debugLog =
        options.debugLog ? *options.debugLog : KestruneSupport::DebugLog::shared();
    std::string libraryError;
    // If this throws, database_ stays null, which is what the fallback below tests for.
    try {
        databaseURL_ = options.databaseURL();
        database_ = std::make_unique<PersistenceController>(databaseURL_);
    } catch (const std::exception& e) {
        libraryError = e.what();
    }
    // What went wrong, for the debug log; the message says what it means.
    KestruneSupport::DebugLog::Fields detail;
    fs::path fallback;
    // Asks for the folder on first need and keeps it, so a launch without trouble creates none,
    // and a database and a backup fallback in the same launch share one.
    const auto fallbackFolder = [&]() -> const fs::path& {
        if (fallback.empty())
            fallback = options.fallbackFolder();
        return fallback;
    };
    if (!database_) {
        try {
            databaseURL_ = fallbackFolder() /
                           ("tag-env-fallback-" + KestruneSupport::UUID::random().uuidString() + ".sqlite");
            database_ = std::make_unique<PersistenceController>(databaseURL_);
            // Set after the database has opened; a throw above goes to the handler that turns tag
            // writing off.
            state_ = State::noUndoThisLaunch;
            message_ = "The library database could not be opened. Tags can still be written, but nothing "
                       "about them is kept past this launch, so they cannot be undone.";
            detail = {{"library_error", libraryError}};
        } catch (const std::exception& e) {
            state_ = State::disabled;
            databaseURL_.clear();
            message_ =
                "Tag writing is off: neither the library database nor a temporary log could be opened. "
                "The details are in the debug log.";
            debugLog.log("tagging.environment", "disabled",
                         {{"library_error", libraryError}, {"fallback_error", e.what()}});
            // Leaves the service, log, backup store and undo manager null.
            return;
        }
    }

    fs::path backupRoot;
    try {
        backupRoot = options.backupRoot();
    } catch (const std::exception& e) {
        try {
            backupRoot = fallbackFolder() / "TagBackups";
        } catch (const std::exception& fallbackError) {
            state_ = State::disabled;
            message_ = "Tag writing is off: no folder for backups could be made. The details are in the "
                       "debug log.";
            debugLog.log("tagging.environment", "disabled",
                         {{"backup_error", e.what()}, {"fallback_error", fallbackError.what()}});
            return;
        }
        detail["backup_error"] = e.what();
        // An earlier database failure keeps its own message. If both places fail, the message
        // speaks of the database, while the debug log entry below carries library_error as well as
        // backup_error.
        if (state_ == State::normal) {
            state_ = State::noUndoThisLaunch;
            message_ = "The folder for tag backups could not be made. Tags can still be written, but their "
                       "backups last only until the program quits, so they cannot be undone.";
        }
    }
    if (state_ != State::normal) {
        detail["reason"] = message_;
        debugLog.log("tagging.environment", "no_undo_this_launch", detail);
    }

    log_ = std::make_unique<TagWriteLogRepository>(database_->dbPool());
    backupStore_ = std::make_shared<TagBackupStore>(backupRoot, debugLog);
    // The writers share ownership of the backup store, but the service gets the log as a raw
    // pointer. Members are destroyed in reverse order of declaration, so the service goes before
    // log_, and log_ before the database it uses.
    service_ = std::make_unique<TagWritingService>(
        std::vector<std::shared_ptr<const TagWriter>>{std::make_shared<MP3TagWriter>(backupStore_),
                                                      std::make_shared<M4ATagWriter>(backupStore_),
                                                      std::make_shared<FLACTagWriter>(backupStore_)},
        log_.get(), debugLog);
    // In-place writes that a crash or a kill interrupted are rolled back before anything reads
    // the files, off the thread that opens the environment; then the hidden working files that
    // killed writes left beside the files of recent receipts are removed.
    backupStore_->journal().settleAllInBackground(
        [log = log_.get(), dl = &debugLog] { removeWorkFilesOfRecentWrites(*log, *dl); });
    // Built in the noUndoThisLaunch state too, though undoManager() then returns null. The
    // callback holds a raw pointer to the service, which is declared earlier and so outlives the
    // undo manager.
    undoManager_ = std::make_unique<TagUndoManager>(
        *log_, *backupStore_,
        [service = service_.get()](const fs::path& url, const fs::path& contentAt) {
            return service->audioHash(url, contentAt);
        },
        debugLog);
}

// An environment set in the context wins, and this call then does not create the shared one or
// open its database.
TagWritingEnvironment& AppContext::tagWritingEnvironment() const {
    return tagWriting ? *tagWriting : TagWritingEnvironment::shared();
}
