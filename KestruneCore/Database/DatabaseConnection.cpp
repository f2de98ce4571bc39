/*
 * Owns one SQLite handle and runs SQL on it, either as a whole script or as single statements
 * prepared once and kept by their text. A query call leases its statement, binds the arguments,
 * steps through the rows, and the lease resets the statement on the way out, also when something
 * throws. Failures to open or to run a script become a DatabaseError that carries SQLite's code,
 * message and system errno.
 */
#include "KestruneCore/Database/DatabaseConnection.h"

#include <filesystem>

#include <sqlite3.h>

#include <fmt/format.h>

namespace KestruneCore {

namespace {

// A statement for one call: the cached one, or a fresh one when the cached one is still
// stepping (a nested query with the same text must not reset the outer one).
class StatementLease {
public:
    StatementLease(DatabaseConnection& db, std::string_view sql) {
        Statement& cached = db.cachedStatement(sql);
        if (!cached.isBusy()) {
            stmt_ = &cached;
        } else {
            own_ = std::make_unique<Statement>(db.handle(), sql);
            stmt_ = own_.get();
        }
    }
    // own_ is destroyed only after this body, so stmt_ is still valid here. Without the reset a
    // cached statement left mid-row would stay busy and hold its read open.
    ~StatementLease() { stmt_->reset(); }
    Statement& operator*() { return *stmt_; }
    Statement* operator->() { return stmt_; }

private:
    Statement* stmt_ = nullptr;
    std::unique_ptr<Statement> own_;
};

} // namespace

namespace {

// SQLite's no-follow flag refuses a link anywhere in the name, but a data folder below a linked
// home is common and harmless. The folder is resolved once, so the flag only refuses a link in
// place of the database file itself (which could point a write anywhere).
std::string resolvedDatabasePath(const std::string& path) {
    // These names are not plain file paths, so there is no folder to resolve.
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0)
        return path;
    const std::filesystem::path p(path);
    std::error_code ec;
    const auto folder = std::filesystem::canonical(p.has_parent_path() ? p.parent_path() : ".", ec);
    // An unresolvable folder is left for SQLite to report when it opens the path.
    if (ec || !p.has_filename())
        return path;
    return (folder / p.filename()).string();
}

} // namespace

DatabaseConnection::DatabaseConnection(const std::string& path, Mode mode, int busyTimeoutMilliseconds)
    : path_(path) {
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    flags |= mode == Mode::readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    int rc = sqlite3_open_v2(resolvedDatabasePath(path).c_str(), &db_, flags, nullptr);
    // A failed open normally still yields a handle, which holds the error details; they are read
    // before it is closed. The destructor does not run when a constructor throws, so the close has
    // to happen here.
    if (rc != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        int extended = db_ ? sqlite3_extended_errcode(db_) : rc;
        const int systemErrno = db_ ? sqlite3_system_errno(db_) : 0;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DatabaseError(extended, fmt::format("Cannot open the database at {}: {}", path, message), {},
                            systemErrno);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busyTimeoutMilliseconds);
}

DatabaseConnection::~DatabaseConnection() {
    statements_.clear(); // finalize before closing
    sqlite3_close_v2(db_);
}

void DatabaseConnection::executeScript(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    std::string text(sql);
    char* error = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        int extended = sqlite3_extended_errcode(db_);
        // The low byte is the primary code: 2067 (unique constraint) & 0xff is 19 (constraint). If
        // the two disagree, the handle's code belongs to another error and rc is used.
        if ((extended & 0xff) != (rc & 0xff))
            extended = rc;
        throw DatabaseError(
            extended, fmt::format("SQLite error {}: {} - while executing `{}`", extended, message, text),
            text, sqlite3_system_errno(db_));
    }
}

Statement& DatabaseConnection::cachedStatement(std::string_view sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end())
        return *it->second;
    // The statement lives on the heap, so the reference survives later insertions. Nothing is
    // evicted before the connection closes.
    auto stmt = std::make_unique<Statement>(db_, sql);
    Statement& ref = *stmt;
    statements_.emplace(std::string(sql), std::move(stmt));
    return ref;
}

int DatabaseConnection::execute(std::string_view sql, const StatementArguments& arguments) {
    StatementLease stmt(*this, sql);
    stmt->bind(arguments);
    while (stmt->step()) {
    }
    return changes();
}

std::vector<Row> DatabaseConnection::fetchAll(std::string_view sql, const StatementArguments& arguments) {
    StatementLease stmt(*this, sql);
    stmt->bind(arguments);
    std::vector<Row> rows;
    while (stmt->step())
        rows.emplace_back(*stmt);
    return rows;
}

std::optional<Row> DatabaseConnection::fetchOne(std::string_view sql, const StatementArguments& arguments) {
    StatementLease stmt(*this, sql);
    stmt->bind(arguments);
    if (!stmt->step())
        return std::nullopt;
    // The row is built before the lease resets the statement.
    return Row(*stmt);
}

std::optional<DatabaseValue> DatabaseConnection::fetchValue(std::string_view sql,
                                                            const StatementArguments& arguments) {
    StatementLease stmt(*this, sql);
    stmt->bind(arguments);
    if (!stmt->step() || stmt->columnCount() == 0)
        return std::nullopt;
    return stmt->value(0);
}

void DatabaseConnection::forEach(std::string_view sql, const StatementArguments& arguments,
                                 const std::function<void(const Statement&)>& body) {
    StatementLease stmt(*this, sql);
    stmt->bind(arguments);
    // The body may run the same SQL again: this statement is busy, so the inner call gets its own.
    while (stmt->step())
        body(*stmt);
}

int DatabaseConnection::changes() const {
    // Statements other than INSERT, UPDATE and DELETE leave this count as it was.
    return sqlite3_changes(db_);
}

bool DatabaseConnection::isInTransaction() const {
    // SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK, including a
    // rollback it makes itself after some errors.
    return sqlite3_get_autocommit(db_) == 0;
}

} // namespace KestruneCore
