#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "KestruneCore/Database/DatabaseConnection.h"

namespace KestruneCore {

// Saving a row record: update the row with the record's primary key, setting every column of the
// record, and insert the record when no row was updated. A record type R provides
//   static constexpr const char* databaseTableName;
//   static const std::vector<const char*>& columns();   // primary key first, in write order
//   StatementArguments encode() const;                  // one value per column, same order
namespace RecordSQL {
std::string update(const char* table, const std::vector<const char*>& columns);
std::string insert(const char* table, const std::vector<const char*>& columns);
// "?,?,?": the markers of an IN list of `count` values.
std::string placeholders(std::size_t count);
} // namespace RecordSQL

template <typename R> void saveRecord(DatabaseConnection& db, const R& record) {
    static const std::string updateSQL = RecordSQL::update(R::databaseTableName, R::columns());
    static const std::string insertSQL = RecordSQL::insert(R::databaseTableName, R::columns());
    StatementArguments values = record.encode();
    // The UPDATE binds the key last; rotate instead of copying the values.
    std::rotate(values.begin(), values.begin() + 1, values.end());
    if (db.execute(updateSQL, values) > 0)
        return;
    std::rotate(values.rbegin(), values.rbegin() + 1, values.rend());
    db.execute(insertSQL, values);
}

// Inserting a record as a new row: a row with the same key is a constraint error.
template <typename R> void insertRecord(DatabaseConnection& db, const R& record) {
    static const std::string insertSQL = RecordSQL::insert(R::databaseTableName, R::columns());
    db.execute(insertSQL, record.encode());
}

} // namespace KestruneCore
