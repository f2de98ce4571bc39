#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace KestruneSupport {

struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    static UUID random();
    // Accepts the 36-character form in either case; nullopt for anything else.
    static std::optional<UUID> parse(std::string_view text);

    // 36-character upper-case text, the form the database stores.
    std::string uuidString() const;
    std::string lowercaseString() const;

    bool isNil() const;
    auto operator<=>(const UUID&) const = default;
    bool operator==(const UUID&) const = default;
};

} // namespace KestruneSupport

template <> struct std::hash<KestruneSupport::UUID> {
    std::size_t operator()(const KestruneSupport::UUID& u) const noexcept;
};
