/*
 * Turns an exception from opening or using the library database into a fault kind, a short status
 * phrase or a full explanation, and can move a database out of the way. The three translations
 * share one classification of the exception, so they agree on the cause and differ only in how
 * finely they report it. Moving the files is separate and consults none of them.
 */
#include "KestruneCore/Services/Library/LibraryHealth.h"

#include "KestruneCore/Database/DatabaseValue.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneSupport/Date.h"
#include "KestruneSupport/FileMoves.h"

#include <cerrno>

#include <sqlite3.h>

namespace KestruneCore {

namespace {

// The causes a user can act on, read from SQLite's code and the system's errno beneath it.
enum class Cause { diskFull, diskError, cannotOpen, busy, damaged, readOnly, foreign, newer, other };

// The two specific types are tested before DatabaseError, so they keep their own cause whatever
// SQLite code they may carry.
Cause causeOf(const std::exception& error) {
    if (dynamic_cast<const ForeignDatabaseError*>(&error))
        return Cause::foreign;
    if (dynamic_cast<const NewerLibraryError*>(&error))
        return Cause::newer;
    const auto* db = dynamic_cast<const DatabaseError*>(&error);
    if (!db)
        return Cause::other;
    // A used-up quota (EDQUOT) counts as a full disk, since freeing space helps in both cases.
    const bool noSpace = db->systemErrno() == ENOSPC || db->systemErrno() == EDQUOT;
    // The cases are primary result codes. An extended code such as SQLITE_IOERR_WRITE, 778, equals
    // none of them; its low byte, 10, is SQLITE_IOERR.
    switch (db->primaryCode()) {
    case SQLITE_FULL:
        return Cause::diskFull;
    case SQLITE_IOERR:
        // A disk that fills while SQLite grows its log or shared-memory file comes up as an I/O error.
        return noSpace ? Cause::diskFull : Cause::diskError;
    case SQLITE_CANTOPEN:
        // The same code splits on errno: with ENOSPC it is a full disk, with EACCES a file that
        // cannot be opened.
        return noSpace ? Cause::diskFull : Cause::cannotOpen;
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return Cause::cannotOpen;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Cause::busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return Cause::damaged;
    case SQLITE_READONLY:
        return Cause::readOnly;
    default:
        return Cause::other;
    }
}

} // namespace

LibraryFault::Kind libraryFaultKind(const std::exception& error) {
    switch (causeOf(error)) {
    case Cause::foreign:
        return LibraryFault::Kind::foreignFile;
    case Cause::newer:
        return LibraryFault::Kind::newerVersion;
    case Cause::damaged:
        return LibraryFault::Kind::damaged;
    case Cause::readOnly:
        return LibraryFault::Kind::readOnly;
    // A full disk, a disk error, a failed open, a busy library and an unknown error share this
    // kind; only the texts below tell them apart. A cause added later lands here too unless it
    // gets a case.
    default:
        return LibraryFault::Kind::unavailable;
    }
}

std::string storeFailureSummary(const std::exception& error) {
    // Each cause is listed and there is no default, so a compiler that checks enum switches can
    // point out a cause added later. The unknown one breaks out to the last return.
    switch (causeOf(error)) {
    case Cause::diskFull:
        return "disk full";
    case Cause::diskError:
        return "the disk reported a read or write error";
    case Cause::cannotOpen:
        return "the library file could not be opened";
    case Cause::busy:
        return "the library was busy";
    case Cause::readOnly:
        return "the library is read-only";
    case Cause::damaged:
        return "the library is damaged";
    case Cause::foreign:
    case Cause::newer:
        return "the library cannot be used";
    case Cause::other:
        break;
    }
    return "the details are in the debug log";
}

std::string libraryFaultReason(const std::exception& error) {
    switch (causeOf(error)) {
    case Cause::diskFull:
        return "The disk it is on is full. Free some space, then quit Velmora and open it again.";
    case Cause::diskError:
        return "The disk it is on reported a read or write error. Check that the disk is connected and "
               "working, then quit Velmora and open it again.";
    case Cause::cannotOpen:
        return "Its file or folder could not be opened. Check that the folder exists and that you may write "
               "to it, then quit Velmora and open it again.";
    case Cause::busy:
        return "Another program is using it. Quit that program, then quit Velmora and open it again.";
    case Cause::readOnly:
        return "Nothing can be written to it. Check that you may write to the file and its folder.";
    case Cause::damaged:
        return "Its contents are damaged.";
    case Cause::foreign:
        return "The file belongs to another program and was left unchanged.";
    case Cause::newer:
        return "It was saved by a newer version of Velmora and was left unchanged. Open it with that "
               "version.";
    case Cause::other:
        break;
    }
    return "Something went wrong while opening it; the details are in the debug log.";
}

std::filesystem::path moveDatabaseAside(const std::filesystem::path& database) {
    // Taken once, so that the main file and its companions carry the same stamp.
    const std::string stamp = KestruneSupport::formatLocalFileStamp(KestruneSupport::Date::now());
    std::filesystem::path target = database;
    target += ".damaged-" + stamp;
    // The main file first: once it has moved, no program opens the old log files with it.
    KestruneSupport::moveNoReplace(database, target);
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path from = database;
        from += suffix;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec)))
            continue;
        // The suffix follows the stamp, as SQLite looks for a log under the main file's full name
        // plus -wal. With stamp S, library.sqlite-wal becomes library.sqlite.damaged-S-wal beside
        // library.sqlite.damaged-S, and the set still belongs together.
        std::filesystem::path to = target;
        to += suffix;
        KestruneSupport::moveNoReplace(from, to);
    }
    return target;
}

} // namespace KestruneCore
