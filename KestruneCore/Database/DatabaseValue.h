#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace KestruneCore {

// One SQLite value. NULL is std::monostate; the other alternatives are SQLite's four storage classes.
using DatabaseValue =
    std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

// Positional arguments of a statement, bound to "?" in order.
using StatementArguments = std::vector<DatabaseValue>;

inline DatabaseValue databaseNull() {
    return std::monostate{};
}

inline DatabaseValue databaseValue(std::int64_t v) {
    return v;
}
inline DatabaseValue databaseValue(double v) {
    return v;
}
inline DatabaseValue databaseValue(std::string v) {
    return DatabaseValue(std::move(v));
}
inline DatabaseValue databaseValue(std::vector<std::uint8_t> v) {
    return DatabaseValue(std::move(v));
}
inline DatabaseValue databaseValue(bool v) {
    return std::int64_t{v ? 1 : 0};
}

template <typename T> DatabaseValue databaseValue(const std::optional<T>& v) {
    if (!v)
        return std::monostate{};
    return databaseValue(*v);
}

inline bool isNull(const DatabaseValue& v) {
    return std::holds_alternative<std::monostate>(v);
}

// Errors of the SQL layer. `code` is SQLite's extended result code (0 for errors of our own).
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int code, const std::string& message, std::string sql = {}, int systemErrno = 0);
    int code() const { return code_; }
    // The primary result code (SQLITE_CONSTRAINT, SQLITE_NOTADB, ...).
    int primaryCode() const { return code_ & 0xff; }
    const std::string& sql() const { return sql_; }
    // The errno of the system call that failed under SQLite, 0 when none did: SQLite reports a
    // disk that fills while it grows its log or shared-memory file as a plain I/O error.
    int systemErrno() const { return systemErrno_; }

private:
    int code_;
    std::string sql_;
    int systemErrno_;
};

// A row lacks a column, or a non-optional column holds NULL or a value of the wrong type.
class RowDecodingError : public DatabaseError {
public:
    explicit RowDecodingError(const std::string& message) : DatabaseError(0, message) {}
};

} // namespace KestruneCore
