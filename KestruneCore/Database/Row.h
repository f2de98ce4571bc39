#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneCore/Database/DatabaseValue.h"

namespace KestruneCore {

class ColumnLayout;
class Statement;

// A fetched row that owns its values. Lookups by column name take the first column of that name.
// The typed accessors give nullopt for an absent column or NULL; a value of another storage class
// is converted the way SQLite converts it, except that text never becomes a number (nullopt).
class Row {
public:
    explicit Row(const Statement& statement);

    int count() const { return static_cast<int>(values_.size()); }
    const ColumnLayout& layout() const { return *layout_; }
    bool hasColumn(std::string_view name) const;
    const DatabaseValue* value(std::string_view name) const;
    const DatabaseValue& value(int index) const { return values_.at(static_cast<std::size_t>(index)); }

    std::optional<std::string> text(std::string_view name) const;
    std::optional<std::int64_t> integer(std::string_view name) const;
    std::optional<double> real(std::string_view name) const;
    std::optional<std::vector<std::uint8_t>> blob(std::string_view name) const;

    // As above, but an absent column or NULL is a RowDecodingError.
    std::string requireText(std::string_view name) const;
    std::int64_t requireInteger(std::string_view name) const;
    double requireReal(std::string_view name) const;
    std::vector<std::uint8_t> requireBlob(std::string_view name) const;

private:
    std::shared_ptr<const ColumnLayout> layout_;
    std::vector<DatabaseValue> values_;
};

} // namespace KestruneCore
