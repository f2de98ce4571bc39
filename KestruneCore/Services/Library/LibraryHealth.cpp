#include "KestruneCore/Services/Library/LibraryHealth.h"

#include "KestruneCore/Database/DatabaseValue.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneSupport/Date.h"
#include "KestruneSupport/FileMoves.h"

#include <sqlite3.h>

namespace KestruneCore {

LibraryFault::Kind libraryFaultKind(const std::exception& error) {
    if (dynamic_cast<const ForeignDatabaseError*>(&error))
        return LibraryFault::Kind::foreignFile;
    if (const auto* db = dynamic_cast<const DatabaseError*>(&error)) {
        switch (db->primaryCode()) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return LibraryFault::Kind::damaged;
        case SQLITE_READONLY:
            return LibraryFault::Kind::readOnly;
        default:
            break;
        }
    }
    return LibraryFault::Kind::unavailable;
}

std::string storeFailureSummary(const std::exception& error) {
    if (const auto* db = dynamic_cast<const DatabaseError*>(&error)) {
        switch (db->primaryCode()) {
        case SQLITE_FULL:
            return "disk full";
        case SQLITE_READONLY:
            return "the library is read-only";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return "the library is damaged";
        default:
            break;
        }
    }
    return error.what();
}

std::filesystem::path moveDatabaseAside(const std::filesystem::path& database) {
    const std::string stamp = formatLocalFileStamp(Date::now());
    std::filesystem::path target = database;
    target += ".damaged-" + stamp;
    // The main file first: once it has moved, no program opens the old log files with it.
    moveNoReplace(database, target);
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path from = database;
        from += suffix;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec)))
            continue;
        std::filesystem::path to = target;
        to += suffix;
        moveNoReplace(from, to);
    }
    return target;
}

} // namespace KestruneCore
