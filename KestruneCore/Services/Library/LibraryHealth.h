#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace KestruneCore {

// What keeps the library database from working, in the window's words. Every fault is shown with
// its reason and the file's path; none is a reason to delete anything.
struct LibraryFault {
    enum class Kind {
        unavailable,  // cannot be opened (folder missing, no permission, full disk, ...)
        damaged,      // SQLite reports the file corrupt: offered to be moved aside
        foreignFile,  // a database of another program sits where the library belongs
        readOnly,     // opens, but nothing can be stored
        newerVersion, // saved by a newer version of the program: left unchanged
    };
    Kind kind = Kind::unavailable;
    // Plain sentences: what happened and what to do. The error itself goes to the debug log.
    std::string reason;
    std::filesystem::path path;

    bool operator==(const LibraryFault&) const = default;
};

// The kind of fault an error of opening or using the store shows.
LibraryFault::Kind libraryFaultKind(const std::exception& error);

// A failed write in a few words for a status line: "disk full", "the library is read-only",
// "the library is damaged", ...; never the error's own text, which names statements and codes.
std::string storeFailureSummary(const std::exception& error);

// Why the library cannot be opened or used, as the window says it: what happened and what to do.
std::string libraryFaultReason(const std::exception& error);

// Moves a damaged database, with its -wal and -shm files, to "<name>.damaged-<local time>" beside
// it (never replacing anything) and returns the new path of the main file. Deletes nothing; the
// store must be closed. Throws FileOpError.
std::filesystem::path moveDatabaseAside(const std::filesystem::path& database);

} // namespace KestruneCore
