/*
 * Converts player vendors to and from their lower-case identifiers.
 */
#include "KestruneCore/Models/DeviceProfile.h"

namespace KestruneCore {

std::string toString(Vendor v) {
    switch (v) {
    case Vendor::pioneer:
        return "pioneer";
    case Vendor::denon:
        return "denon";
    case Vendor::numark:
        return "numark";
    case Vendor::reloop:
        return "reloop";
    case Vendor::preset:
        return "preset";
    }
    // Satisfies the compiler for values outside the enum, falling back to the vendor-neutral
    // entry.
    return "preset";
}

std::optional<Vendor> vendorFromString(std::string_view raw) {
    // Searching through toString keeps each spelling in one place, but a new vendor must also join
    // this list. The match is exact: "Denon" gives nullopt.
    for (Vendor v : {Vendor::pioneer, Vendor::denon, Vendor::numark, Vendor::reloop, Vendor::preset})
        if (raw == toString(v))
            return v;
    return std::nullopt;
}

} // namespace KestruneCore
