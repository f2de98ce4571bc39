#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "KestruneCore/Models/ModelCoding.h"

namespace KestruneCore {

// The key under which drives are hidden: a kind of stick rather than one physical stick, so
// every stick of the same vendor, model and capacity is hidden together.
struct HiddenDriveIdentity {
    std::string vendor;
    std::string model;
    std::int64_t totalCapacityBytes = 0;

    // Trims blanks and tabs (Unicode space separators) at both ends of a present vendor and
    // model, never line breaks; an absent one becomes empty text.
    static HiddenDriveIdentity make(const std::optional<std::string>& vendor,
                                    const std::optional<std::string>& model, std::int64_t totalCapacityBytes);

    // "Generic Flash Disk (32 GB)", or "Unknown drive (32 GB)" when vendor and model are empty.
    std::string displayName() const;

    auto operator<=>(const HiddenDriveIdentity&) const = default;
    bool operator==(const HiddenDriveIdentity&) const = default;
};

// Exactly the keys "vendor", "model", "totalCapacityBytes"; values are taken as they stand.
template <class J> void to_json(J& j, const HiddenDriveIdentity& identity);
template <class J> void from_json(const J& j, HiddenDriveIdentity& identity);

} // namespace KestruneCore

template <> struct std::hash<KestruneCore::HiddenDriveIdentity> {
    std::size_t operator()(const KestruneCore::HiddenDriveIdentity& identity) const noexcept;
};
