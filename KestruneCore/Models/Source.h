#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneCore/Models/ModelCoding.h"
#include "KestruneSupport/Date.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// The role of a library folder.
enum class SourceKind { source, duplicateSource, reviewDestination };

std::string toString(SourceKind k);
std::optional<SourceKind> sourceKindFromString(std::string_view raw);

// One folder the user added.
struct Source {
    KestruneSupport::UUID id{};
    std::string displayName{};
    std::vector<std::uint8_t> bookmarkData{};
    KestruneSupport::Date addedAt{};
    std::optional<KestruneSupport::Date> lastScanAt{};
    SourceKind kind = SourceKind::source;

    // displayName by canonical equivalence, bookmark bytes exactly, dates exactly.
    bool operator==(const Source& other) const;
};

template <class J> void to_json(J& j, SourceKind k);
template <class J> void from_json(const J& j, SourceKind& k);
// UUID as upper-case text, dates as seconds since 1970, bookmark bytes as Base64.
template <class J> void to_json(J& j, const Source& s);
template <class J> void from_json(const J& j, Source& s);

} // namespace KestruneCore
