/*
 * Copies the current row of a statement into values that outlive the next step, and reads them by
 * column name. The statement must stand on a row during construction. Each typed accessor goes
 * through the pointer lookup and then converts by the stored alternative; the require versions
 * build on those accessors and throw where they give nullopt.
 */
#include "KestruneCore/Database/Row.h"

#include <cmath>

#include <fmt/format.h>

#include "KestruneCore/Database/Statement.h"

namespace KestruneCore {

// The layout is shared, not copied, so the rows of one statement hold the same name table and keep
// it alive after the statement is gone.
Row::Row(const Statement& statement) : layout_(statement.sharedLayout()) {
    const int n = layout_->count();
    values_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        values_.push_back(statement.value(i));
}

bool Row::hasColumn(std::string_view name) const {
    return layout_->index(name).has_value();
}

// A null pointer means that the column is absent; a column holding NULL gives a pointer to a
// std::monostate. The pointer is valid only as long as the row's values are.
const DatabaseValue* Row::value(std::string_view name) const {
    auto i = layout_->index(name);
    if (!i)
        return nullptr;
    return &values_[static_cast<std::size_t>(*i)];
}

std::optional<std::string> Row::text(std::string_view name) const {
    const DatabaseValue* v = value(name);
    if (!v)
        return std::nullopt;
    if (auto* s = std::get_if<std::string>(v))
        return *s;
    if (auto* n = std::get_if<std::int64_t>(v))
        return fmt::format("{}", *n);
    if (auto* d = std::get_if<double>(v))
        return fmt::format("{}", *d);
    if (auto* b = std::get_if<std::vector<std::uint8_t>>(v))
        return std::string(b->begin(), b->end());
    return std::nullopt;
}

std::optional<std::int64_t> Row::integer(std::string_view name) const {
    const DatabaseValue* v = value(name);
    if (!v)
        return std::nullopt;
    if (auto* n = std::get_if<std::int64_t>(v))
        return *n;
    if (auto* d = std::get_if<double>(v)) {
        // Converting a double outside the target's range is undefined, so the bounds stay just
        // inside 2^63, about 9.223e18. The cast drops the fraction: 3.9 gives 3 and -3.9 gives -3.
        if (std::isfinite(*d) && *d >= -9.2e18 && *d <= 9.2e18)
            return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<double> Row::real(std::string_view name) const {
    const DatabaseValue* v = value(name);
    if (!v)
        return std::nullopt;
    if (auto* d = std::get_if<double>(v))
        return *d;
    if (auto* n = std::get_if<std::int64_t>(v))
        return static_cast<double>(*n);
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Row::blob(std::string_view name) const {
    const DatabaseValue* v = value(name);
    if (!v)
        return std::nullopt;
    if (auto* b = std::get_if<std::vector<std::uint8_t>>(v))
        return *b;
    if (auto* s = std::get_if<std::string>(v))
        return std::vector<std::uint8_t>(s->begin(), s->end());
    return std::nullopt;
}

namespace {
// The accessors answer nullopt for each of these cases alike, so one message covers them. Being
// noreturn lets the callers end without a return.
[[noreturn]] void missing(std::string_view name) {
    throw RowDecodingError(
        fmt::format("Could not decode the column \"{}\": it is missing, NULL or of another type", name));
}
} // namespace

std::string Row::requireText(std::string_view name) const {
    if (auto v = text(name))
        return *v;
    missing(name);
}
std::int64_t Row::requireInteger(std::string_view name) const {
    if (auto v = integer(name))
        return *v;
    missing(name);
}
double Row::requireReal(std::string_view name) const {
    if (auto v = real(name))
        return *v;
    missing(name);
}
std::vector<std::uint8_t> Row::requireBlob(std::string_view name) const {
    if (auto v = blob(name))
        return *v;
    missing(name);
}

} // namespace KestruneCore
