/*
 * Decodes JSON into typed values with strict checks, and maps enumerations to their stored names
 * through constant tables. required and optional look up a key and pass its value to decodeValue,
 * which picks a branch by type at compile time and hands other types to their own from_json, so
 * nested records decode recursively. Failed checks throw DecodingError naming the key or type. The
 * macro at the end belongs after the definitions of a type's JSON pair, and makes them linkable
 * from other source files.
 */
#pragma once

// Helpers shared by the models' own JSON readers and writers; not for other callers.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "KestruneCore/Models/ModelCoding.h"

namespace KestruneCore::coding {

template <class E, std::size_t N> using EnumTable = std::array<std::pair<E, std::string_view>, N>;

template <class E, std::size_t N> std::string enumToString(const EnumTable<E, N>& table, E value) {
    for (const auto& [e, name] : table)
        if (e == value)
            return std::string(name);
    // A value without a row gives an empty text, not an error, so a new enumerator needs a row in
    // its table as well.
    return {};
}

template <class E, std::size_t N>
std::optional<E> enumFromString(const EnumTable<E, N>& table, std::string_view raw) {
    // Names must match exactly, including case: "Major" does not find "major".
    for (const auto& [e, name] : table)
        if (name == raw)
            return e;
    return std::nullopt;
}

template <class> inline constexpr bool kIsVector = false;
template <class T> inline constexpr bool kIsVector<std::vector<T>> = true;

// Reads one value strictly: integers must be JSON integers in range, texts texts, and so on.
template <class T, class J> T decodeValue(const J& j, std::string_view what) {
    // bool has to be tested first, because is_integral is true for it too and the integer branch
    // would then claim it.
    if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean())
            throw DecodingError(fmt::format("Expected a Boolean for \"{}\".", what));
        return j.template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (!j.is_number_integer())
            throw DecodingError(fmt::format("Expected an integer for \"{}\".", what));
        // Unsigned values are checked as 64-bit unsigned, since one above the signed maximum would
        // not survive a signed read. For a 32-bit unsigned T, 4294967295 passes and 4294967296
        // throws.
        if (j.is_number_unsigned()) {
            const auto u = j.template get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                throw DecodingError(fmt::format("Integer out of range for \"{}\".", what));
            return static_cast<T>(u);
        }
        const auto v = j.template get<std::int64_t>();
        // For an unsigned T the minimum is 0, so -1 fails the first test. The v > 0 guard keeps a
        // negative v from being cast to a huge unsigned number and rejected for a signed T.
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 &&
             static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            throw DecodingError(fmt::format("Integer out of range for \"{}\".", what));
        return static_cast<T>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        // Integers count as numbers here, so a stored 3 reads as 3.0.
        if (!j.is_number())
            throw DecodingError(fmt::format("Expected a number for \"{}\".", what));
        return j.template get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string())
            throw DecodingError(fmt::format("Expected a text for \"{}\".", what));
        return j.template get<std::string>();
    } else if constexpr (kIsVector<T>) {
        if (!j.is_array())
            throw DecodingError(fmt::format("Expected an array for \"{}\".", what));
        T out;
        out.reserve(j.size());
        // Elements are decoded under the array's own key, so an error names the key but not the
        // position. One bad element discards the whole array.
        for (const auto& element : j)
            out.push_back(decodeValue<typename T::value_type>(element, what));
        return out;
    } else {
        // T must be default-constructible; the unqualified call finds its reader by
        // argument-dependent lookup when the template is instantiated.
        T out{};
        from_json(j, out);
        return out;
    }
}

template <class J> void requireObject(const J& j, std::string_view type) {
    if (!j.is_object())
        throw DecodingError(fmt::format("Expected a keyed record for {}.", type));
}

// A required key: missing or null fails.
template <class T, class J> T required(const J& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        throw DecodingError(fmt::format("Missing key \"{}\".", key));
    return decodeValue<T>(*it, key);
}

// An optional key: missing or null gives nullopt; a present value must have the right type.
template <class T, class J> std::optional<T> optional(const J& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    return decodeValue<T>(*it, key);
}

// An empty value writes no key at all, which optional reads back as nullopt.
template <class J, class T> void putOptional(J& j, const char* key, const std::optional<T>& value) {
    if (value)
        j[key] = *value;
}

template <class E, class J, std::size_t N>
void enumFromJSON(const J& j, E& out, const EnumTable<E, N>& table, std::string_view type) {
    if (!j.is_string())
        throw DecodingError(fmt::format("Expected a text for {}.", type));
    const auto& raw = j.template get_ref<const std::string&>();
    auto value = enumFromString(table, raw);
    if (!value)
        throw DecodingError(fmt::format("Cannot initialize {} from invalid value {}", type, raw));
    // Assigned only after the name is matched, so a failed read leaves out unchanged.
    out = *value;
}

} // namespace KestruneCore::coding

// Explicit instantiations of a type's JSON pair for both JSON flavours.
#define KESTRUNE_INSTANTIATE_JSON(T)                                                                         \
    template void to_json<::KestruneSupport::Json>(::KestruneSupport::Json&, T);                             \
    template void to_json<::KestruneSupport::OrderedJson>(::KestruneSupport::OrderedJson&, T);               \
    template void from_json<::KestruneSupport::Json>(const ::KestruneSupport::Json&,                         \
                                                     std::remove_cvref_t<T>&);                               \
    template void from_json<::KestruneSupport::OrderedJson>(const ::KestruneSupport::OrderedJson&,           \
                                                            std::remove_cvref_t<T>&);
