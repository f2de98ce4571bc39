#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include "KestruneCore/Models/ConversionPlan.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// What must happen to a file: re-wrap its audio unchanged into the container it really has, or
// decode and re-encode it as a plan says.
class ConversionKind {
public:
    struct Remux {
        ContainerKind to = ContainerKind::unknown;
        bool operator==(const Remux&) const = default;
    };
    using Payload = std::variant<Remux, ConversionPlan>;

    static ConversionKind remux(ContainerKind to) { return ConversionKind(Remux{to}); }
    static ConversionKind convert(ConversionPlan plan) { return ConversionKind(std::move(plan)); }

    bool isRemux() const { return std::holds_alternative<Remux>(payload_); }
    // The container a remux writes; nullopt for a conversion.
    std::optional<ContainerKind> remuxContainer() const;
    // The plan of a conversion; nullptr for a remux.
    const ConversionPlan* plan() const { return std::get_if<ConversionPlan>(&payload_); }
    const Payload& payload() const { return payload_; }

    bool operator==(const ConversionKind&) const = default;

private:
    explicit ConversionKind(Payload payload) : payload_(std::move(payload)) {}
    Payload payload_;
};

// One queued conversion of the converter tab; never stored.
struct ConversionJob {
    KestruneSupport::UUID id{};
    KestruneSupport::UUID trackID{};
    std::filesystem::path sourceURL{};
    std::filesystem::path outputURL{};
    ConversionKind kind = ConversionKind::remux(ContainerKind::unknown);

    bool operator==(const ConversionJob&) const = default;
};

} // namespace KestruneCore
