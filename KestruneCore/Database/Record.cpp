/*
 * Builds the SQL texts for saving records and for IN lists, with one marker per value; table and
 * column names go in as they stand.
 */
#include "KestruneCore/Database/Record.h"

namespace KestruneCore::RecordSQL {

std::string update(const char* table, const std::vector<const char*>& columns) {
    std::string sql = fmt::format("UPDATE {} SET ", table);
    // Starts at 1 because the key belongs in the WHERE clause: {id, a, b} gives "SET a = ?, b = ?
    // WHERE id = ?".
    for (std::size_t i = 1; i < columns.size(); ++i)
        sql += fmt::format("{}{} = ?", i > 1 ? ", " : "", columns[i]);
    sql += fmt::format(" WHERE {} = ?", columns.front());
    return sql;
}

std::string insert(const char* table, const std::vector<const char*>& columns) {
    std::string names;
    std::string marks;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        names += fmt::format("{}{}", i ? ", " : "", columns[i]);
        marks += i ? ", ?" : "?";
    }
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, marks);
}

std::string placeholders(std::size_t count) {
    std::string s;
    s.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i)
        s += i ? ",?" : "?";
    return s;
}

} // namespace KestruneCore::RecordSQL
