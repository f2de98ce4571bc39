#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KestruneCore/Models/DeviceProfile.h"

namespace KestruneCore {

// The fixed list of DJ-player profiles that ships inside the core as "DeviceProfiles.json".
class DeviceProfileCatalog {
public:
    class LoadError : public std::runtime_error {
    public:
        enum class Kind { decodingFailed, resourceMissing };
        LoadError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    // Hands out the catalogue document, or nothing when the resource is not there.
    using ResourceProvider = std::function<std::optional<std::string>()>;

    DeviceProfileCatalog() = default;
    // Keeps the list as given. A repeated id keeps the first profile under that id.
    explicit DeviceProfileCatalog(std::vector<DeviceProfile> profiles);

    // The catalogue built into the core. Throws LoadError.
    static DeviceProfileCatalog loadBundled();
    static DeviceProfileCatalog loadBundled(const ResourceProvider& resource);
    // Decodes a catalogue document; throws LoadError(decodingFailed) for anything but a valid one.
    static DeviceProfileCatalog decode(std::string_view json);
    // The built-in document itself.
    static std::string_view bundledResource();

    const std::vector<DeviceProfile>& all() const { return all_; }
    std::optional<DeviceProfile> profile(const std::string& id) const;
    // In the order of the ids; unknown ids are skipped, repeated ids repeat.
    std::vector<DeviceProfile> profiles(const std::vector<std::string>& ids) const;

private:
    std::vector<DeviceProfile> all_;
    std::unordered_map<std::string, std::size_t> byID_;
};

} // namespace KestruneCore
