/*
 * Reads the target container out of a conversion kind by testing which alternative its variant
 * holds.
 */
#include "KestruneCore/Models/ConversionJob.h"

namespace KestruneCore {

std::optional<ContainerKind> ConversionKind::remuxContainer() const {
    if (const auto* remux = std::get_if<Remux>(&payload_))
        return remux->to;
    return std::nullopt;
}

} // namespace KestruneCore
