#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneCore/Database/DatabaseValue.h"
#include "KestruneCore/Database/Row.h"
#include "KestruneCore/Database/Statement.h"

struct sqlite3;

namespace KestruneCore {

// One SQLite connection. Not thread-safe: the pool hands it to one thread at a time.
// Every statement takes its values as bound arguments; SQL text never carries data.
class DatabaseConnection {
public:
    enum class Mode { readWriteCreate, readOnly };

    DatabaseConnection(const std::string& path, Mode mode, int busyTimeoutMilliseconds);
    ~DatabaseConnection();
    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    // Runs SQL without arguments and without results (DDL, pragmas, several statements at once).
    void executeScript(std::string_view sql);
    // Runs one statement with arguments; returns the number of rows it changed.
    int execute(std::string_view sql, const StatementArguments& arguments = {});

    std::vector<Row> fetchAll(std::string_view sql, const StatementArguments& arguments = {});
    std::optional<Row> fetchOne(std::string_view sql, const StatementArguments& arguments = {});
    // The first column of the first row; nullopt when there is no row. NULL gives a monostate value.
    std::optional<DatabaseValue> fetchValue(std::string_view sql, const StatementArguments& arguments = {});
    // Calls `body` once per result row with the statement positioned on that row (no copies).
    void forEach(std::string_view sql, const StatementArguments& arguments,
                 const std::function<void(const Statement&)>& body);

    // A prepared statement kept for the life of the connection, keyed by its SQL text.
    Statement& cachedStatement(std::string_view sql);

    int changes() const;
    bool isInTransaction() const;
    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }

private:
    sqlite3* db_ = nullptr;
    std::string path_;
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
};

} // namespace KestruneCore
