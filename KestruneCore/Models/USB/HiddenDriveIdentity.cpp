/*
 * Builds, labels, serialises and hashes the key that stands for one kind of drive. Trimming
 * happens in make() and not in from_json, so a decoded key with stray blanks does not equal the
 * one make() builds for the same drive.
 */
#include "KestruneCore/Models/USB/HiddenDriveIdentity.h"

#include "KestruneCore/Models/ModelCodingImpl.h"
#include "KestruneSupport/ByteCountFormatter.h"
#include "KestruneSupport/Unicode.h"

namespace KestruneCore {

HiddenDriveIdentity HiddenDriveIdentity::make(const std::optional<std::string>& vendor,
                                              const std::optional<std::string>& model,
                                              std::int64_t totalCapacityBytes) {
    return HiddenDriveIdentity{vendor ? KestruneSupport::trimmedSpacesAndTabs(*vendor) : std::string(),
                               model ? KestruneSupport::trimmedSpacesAndTabs(*model) : std::string(),
                               totalCapacityBytes};
}

std::string HiddenDriveIdentity::displayName() const {
    std::string name;
    for (const std::string* part : {&vendor, &model}) {
        if (part->empty())
            continue;
        // The separator goes in only once something precedes it, so an empty vendor with the model
        // "Flash Disk" gives "Flash Disk" without a leading space.
        if (!name.empty())
            name += ' ';
        name += *part;
    }
    if (name.empty())
        name = "Unknown drive";
    return name + " (" + KestruneSupport::ByteCountFormatter::fileStyle(totalCapacityBytes) + ")";
}

template <class J> void to_json(J& j, const HiddenDriveIdentity& identity) {
    j = J::object();
    j["model"] = identity.model;
    j["totalCapacityBytes"] = identity.totalCapacityBytes;
    j["vendor"] = identity.vendor;
}

template <class J> void from_json(const J& j, HiddenDriveIdentity& identity) {
    coding::requireObject(j, "HiddenDriveIdentity");
    identity.vendor = coding::required<std::string>(j, "vendor");
    identity.model = coding::required<std::string>(j, "model");
    identity.totalCapacityBytes = coding::required<std::int64_t>(j, "totalCapacityBytes");
}

// The bodies of to_json and from_json are in this source file and the header only declares them,
// so other translation units rely on this instantiation to link.
KESTRUNE_INSTANTIATE_JSON(const HiddenDriveIdentity&)

} // namespace KestruneCore

std::size_t std::hash<KestruneCore::HiddenDriveIdentity>::operator()(
    const KestruneCore::HiddenDriveIdentity& identity) const noexcept {
    // Covers the same three fields as the defaulted equality, so equal identities hash alike. The
    // factor 31 makes position count, so swapping vendor and model normally changes the result.
    std::size_t h = std::hash<std::string>{}(identity.vendor);
    h = h * 31 + std::hash<std::string>{}(identity.model);
    return h * 31 + std::hash<std::int64_t>{}(identity.totalCapacityBytes);
}
