#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneCore/Services/Tagging/TagUndoManager.h"
#include "KestruneCore/Services/Tagging/TagWriteLogRepository.h"
#include "KestruneCore/Services/Tagging/TagWritingService.h"
#include "KestruneSupport/DebugLog.h"

// The program's one composition of the tag-writing services: the service with the MP3, M4A and
// FLAC writers, the tag write log on a database pool of its own over the library database, the
// backup store and the undo. Every tag read, write and undo of the program goes through it.
//
// When the library database cannot be opened, the log goes to a new database in a private
// temporary folder and the backups there too: writes still work, but nothing about them outlives
// the launch, so no undo is offered (`noUndoThisLaunch`). When not even that can be opened, tag
// writing is off (`disabled`). Either way `message()` says why, for the views to show.
class TagWritingEnvironment {
public:
    enum class State { normal, noUndoThisLaunch, disabled };

    // Where things go; the defaults are the program's own. Each may throw when its place cannot
    // be made.
    struct Options {
        std::function<std::filesystem::path()> databaseURL;
        std::function<std::filesystem::path()> backupRoot;
        std::function<std::filesystem::path()> fallbackFolder;
        KestruneSupport::DebugLog* debugLog = nullptr;

        static Options standard();
    };

    // Created on first use, once, whichever thread comes first; lives until the process ends.
    static TagWritingEnvironment& shared();
    explicit TagWritingEnvironment(Options options);
    TagWritingEnvironment(const TagWritingEnvironment&) = delete;
    TagWritingEnvironment& operator=(const TagWritingEnvironment&) = delete;

    State state() const { return state_; }
    // Empty when the state is normal.
    const std::string& message() const { return message_; }
    // The database file the log is kept in (empty when disabled).
    const std::filesystem::path& databaseURL() const { return databaseURL_; }

    // Null when tag writing is disabled.
    const KestruneCore::TagWritingService* service() const { return service_.get(); }
    KestruneCore::TagWriteLogRepository* log() { return log_.get(); }
    KestruneCore::TagBackupStore* backupStore() { return backupStore_.get(); }
    // Null unless the state is normal: an undo is offered only from lasting records.
    KestruneCore::TagUndoManager* undoManager() {
        return state_ == State::normal ? undoManager_.get() : nullptr;
    }

private:
    State state_ = State::normal;
    std::string message_;
    std::filesystem::path databaseURL_;
    std::unique_ptr<KestruneCore::PersistenceController> database_;
    std::unique_ptr<KestruneCore::TagWriteLogRepository> log_;
    std::shared_ptr<KestruneCore::TagBackupStore> backupStore_;
    std::unique_ptr<KestruneCore::TagWritingService> service_;
    std::unique_ptr<KestruneCore::TagUndoManager> undoManager_;
};
