/*
 * Wraps one prepared SQLite statement from compilation to finalization. The usual path is bind,
 * then step until it returns false, reading columns while a row is current; binding again starts
 * the next run. Plain reads let SQLite convert between types, while strict reads check the storage
 * class first. Failed SQLite calls end in one function that throws a DatabaseError with the code,
 * message and SQL. The connection is borrowed and must outlive the statement.
 */
#include "KestruneCore/Database/Statement.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace KestruneCore {

DatabaseError::DatabaseError(int code, const std::string& message, std::string sql, int systemErrno)
    : std::runtime_error(message), code_(code), sql_(std::move(sql)), systemErrno_(systemErrno) {}

// For the names {id, title, id} the map holds id at 0 and title at 1, while names_ keeps all
// three, so count still matches the result's columns.
ColumnLayout::ColumnLayout(std::vector<std::string> names) : names_(std::move(names)) {
    byName_.reserve(names_.size());
    for (int i = 0; i < static_cast<int>(names_.size()); ++i)
        byName_.emplace(names_[static_cast<std::size_t>(i)], i); // emplace keeps the first of a name
}

std::optional<int> ColumnLayout::index(std::string_view name) const {
    auto it = byName_.find(std::string(name));
    if (it == byName_.end())
        return std::nullopt;
    return it->second;
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) {
    const char* tail = nullptr;
    // The persistent flag tells SQLite that the statement will be kept and reused. On failure
    // SQLite leaves stmt_ null, so there is nothing to release before throwing.
    int rc = sqlite3_prepare_v3(db_, sql_.data(), static_cast<int>(sql_.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt_, &tail);
    if (rc != SQLITE_OK)
        fail(rc);
    // Empty text or a lone comment compiles without an error but yields no statement.
    if (stmt_ == nullptr)
        throw DatabaseError(SQLITE_MISUSE, "The SQL text holds no statement", sql_);
    // SQLite compiles only the first statement and points tail at the rest. "SELECT 1; " passes,
    // while "SELECT 1; SELECT 2" stops at the second S.
    for (; tail && *tail; ++tail) {
        if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') {
            // The destructor does not run when a constructor throws, so the statement is finalized
            // by hand.
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
            throw DatabaseError(SQLITE_MISUSE, "Only one statement may be prepared at a time", sql_);
        }
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// The low byte of an extended code is its primary code. With rc 19 and an extended code of 787 (3
// * 256 + 19) the low bytes agree and 787 is reported; if they differ, the connection's code
// belongs to another error and rc is used.
void Statement::fail(int rc) const {
    int extended = sqlite3_extended_errcode(db_);
    if ((extended & 0xff) != (rc & 0xff))
        extended = rc;
    throw DatabaseError(
        extended,
        fmt::format("SQLite error {}: {} - while executing `{}`", extended, sqlite3_errmsg(db_), sql_), sql_,
        sqlite3_system_errno(db_));
}

void Statement::bind(const StatementArguments& arguments) {
    // SQLite rejects binding while a statement is mid-run, so the reset comes first. Its result is
    // ignored because it only repeats an error of the previous step.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    const int expected = sqlite3_bind_parameter_count(stmt_);
    // SQLite would read a placeholder left unbound as NULL without complaint, so a short list has
    // to be caught here.
    if (expected != static_cast<int>(arguments.size()))
        throw DatabaseError(SQLITE_MISUSE,
                            fmt::format("Wrong number of statement arguments: expected {}, got {} - in `{}`",
                                        expected, arguments.size(), sql_),
                            sql_);
    for (int i = 0; i < expected; ++i) {
        const DatabaseValue& v = arguments[static_cast<std::size_t>(i)];
        int rc = SQLITE_OK;
        // SQLite numbers placeholders from 1, the argument vector from 0.
        const int slot = i + 1;
        if (std::holds_alternative<std::monostate>(v)) {
            rc = sqlite3_bind_null(stmt_, slot);
        } else if (auto* n = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt_, slot, *n);
        } else if (auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt_, slot, *d);
        } else if (auto* s = std::get_if<std::string>(&v)) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the arguments may be destroyed
            // before the first step.
            rc = sqlite3_bind_text64(stmt_, slot, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (auto* b = std::get_if<std::vector<std::uint8_t>>(&v)) {
            // An empty vector has no data pointer; SQLite needs one to store a zero-length BLOB, not NULL.
            static const std::uint8_t empty = 0;
            rc = sqlite3_bind_blob64(stmt_, slot, b->empty() ? &empty : b->data(), b->size(),
                                     SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            fail(rc);
    }
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Reset so that the statement does not keep a read transaction or a lock open.
    sqlite3_reset(stmt_);
    // The reset reports the step's error again, so the connection still holds its message for the
    // exception.
    fail(rc);
}

void Statement::reset() {
    sqlite3_reset(stmt_);
}

// A statement that has run to its end counts as not busy, even before a reset.
bool Statement::isBusy() const {
    return sqlite3_stmt_busy(stmt_) != 0;
}

int Statement::columnCount() const {
    return sqlite3_column_count(stmt_);
}

// Built on the first request and then reused, so fetching many rows reads the column names once.
std::shared_ptr<const ColumnLayout> Statement::sharedLayout() const {
    if (!layout_) {
        std::vector<std::string> names;
        const int n = columnCount();
        names.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(stmt_, i);
            // A missing name becomes an empty string, which keeps later names at their column
            // index.
            names.emplace_back(name ? name : "");
        }
        layout_ = std::make_shared<const ColumnLayout>(std::move(names));
    }
    return layout_;
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
int Statement::storageClass(int column) const {
    return sqlite3_column_type(stmt_, column);
}
std::int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}
double Statement::real(int column) const {
    return sqlite3_column_double(stmt_, column);
}

// The text call comes before the byte count because it may convert the value and so change its
// length; an integer 42 becomes two bytes. Using the count also keeps embedded zero bytes.
std::string_view Statement::textView(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!p)
        return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::string Statement::text(int column) const {
    return std::string(textView(column));
}

// SQLite returns a null pointer for a zero-length BLOB as well as for NULL, so both give an empty
// span.
std::span<const std::uint8_t> Statement::blobView(int column) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    if (!p)
        return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

// The strict reads take the column's value once and ask it for its class and contents: each of
// SQLite's column calls checks the statement and its error state again, and a listing makes millions.
namespace {

// Column -1 becomes a null pointer here, which each strict read treats as absent.
sqlite3_value* columnValue(sqlite3_stmt* stmt, int column) {
    return column < 0 ? nullptr : sqlite3_column_value(stmt, column);
}

std::string_view textOf(sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    if (!p)
        return {};
    return {p, static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

} // namespace

std::optional<std::string> Statement::strictText(int column) const {
    sqlite3_value* v = columnValue(stmt_, column);
    if (!v || sqlite3_value_type(v) != SQLITE_TEXT)
        return std::nullopt;
    return std::string(textOf(v));
}

// An empty text and an absent one look alike here; strictText tells them apart.
std::string_view Statement::strictTextView(int column) const {
    sqlite3_value* v = columnValue(stmt_, column);
    if (!v || sqlite3_value_type(v) != SQLITE_TEXT)
        return {};
    return textOf(v);
}

std::optional<std::int64_t> Statement::strictInteger(int column) const {
    sqlite3_value* v = columnValue(stmt_, column);
    if (!v || sqlite3_value_type(v) != SQLITE_INTEGER)
        return std::nullopt;
    return sqlite3_value_int64(v);
}

std::optional<double> Statement::strictReal(int column) const {
    sqlite3_value* v = columnValue(stmt_, column);
    if (!v)
        return std::nullopt;
    // The class is checked before reading because SQLite would turn a text such as "abc" into 0.0.
    const int c = sqlite3_value_type(v);
    if (c != SQLITE_FLOAT && c != SQLITE_INTEGER)
        return std::nullopt;
    return sqlite3_value_double(v);
}

std::optional<std::span<const std::uint8_t>> Statement::strictBlob(int column) const {
    sqlite3_value* v = columnValue(stmt_, column);
    if (!v || sqlite3_value_type(v) != SQLITE_BLOB)
        return std::nullopt;
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
    // The class is already known to be BLOB, so a null pointer means zero length: present but
    // empty, not nullopt.
    if (!p)
        return std::span<const std::uint8_t>{};
    return std::span<const std::uint8_t>{p, static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

// Copies the value into the alternative that bind would write back with the same storage class.
// The class is read before any accessor runs, since a converting read could change it.
DatabaseValue Statement::value(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
        return int64(column);
    case SQLITE_FLOAT:
        return real(column);
    case SQLITE_TEXT:
        return text(column);
    case SQLITE_BLOB: {
        auto view = blobView(column);
        return std::vector<std::uint8_t>(view.begin(), view.end());
    }
    default:
        return std::monostate{};
    }
}

} // namespace KestruneCore
