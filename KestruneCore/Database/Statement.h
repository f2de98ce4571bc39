#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KestruneCore/Database/DatabaseValue.h"

struct sqlite3;
struct sqlite3_stmt;

namespace KestruneCore {

// The column names of a statement's result, with a lookup by name. When several columns share a
// name (a join of two tables with "t.*, m.*"), the first one wins.
class ColumnLayout {
public:
    explicit ColumnLayout(std::vector<std::string> names);
    const std::vector<std::string>& names() const { return names_; }
    std::optional<int> index(std::string_view name) const;
    int count() const { return static_cast<int>(names_.size()); }

private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, int> byName_;
};

// A prepared statement on one connection. Values of the current row are read straight from
// SQLite; they stay valid until the next step or reset.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    const std::string& sql() const { return sql_; }

    // Resets the statement and binds the arguments; their count must match the placeholders.
    void bind(const StatementArguments& arguments);
    // Advances to the next row: true when a row is available, false when done.
    bool step();
    void reset();
    // Whether the statement has stepped and not yet been reset.
    bool isBusy() const;

    int columnCount() const;
    const ColumnLayout& layout() const { return *sharedLayout(); }
    std::shared_ptr<const ColumnLayout> sharedLayout() const;
    std::optional<int> columnIndex(std::string_view name) const { return layout().index(name); }

    bool isNull(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::string_view textView(int column) const;
    std::span<const std::uint8_t> blobView(int column) const;
    DatabaseValue value(int column) const;
    // SQLite's storage class of the current value (SQLITE_INTEGER, SQLITE_FLOAT, ...).
    int storageClass(int column) const;

    // Strict reads for decoding stored values: a value of another storage class than the one asked
    // for reads as absent (a text in an integer column says nothing about the number), and so does
    // column -1, one the result does not have. A real accepts an integer.
    std::optional<std::string> strictText(int column) const;
    std::string_view strictTextView(int column) const; // empty when absent
    std::optional<std::int64_t> strictInteger(int column) const;
    std::optional<double> strictReal(int column) const;
    std::optional<std::span<const std::uint8_t>> strictBlob(int column) const;

private:
    [[noreturn]] void fail(int rc) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
    mutable std::shared_ptr<const ColumnLayout> layout_;
};

} // namespace KestruneCore
