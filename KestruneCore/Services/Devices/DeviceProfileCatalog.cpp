/*
 * Turns a JSON document into a list of player profiles that can be looked up by id. Text comes
 * from a resource provider, is parsed, and each array entry is decoded field by field through
 * small helpers that throw a LoadError at the first problem, so a caller gets a complete catalogue
 * or none. The constructor then indexes the finished list by id, and both lookups go through that
 * index.
 */
#include "KestruneCore/Services/Devices/DeviceProfileCatalog.h"

#include <cmath>

#include "KestruneSupport/Json.h"

using KestruneSupport::Json;

namespace KestruneCore {

namespace {

// Being noreturn lets the helpers treat a call as the end of a path: integerValue finishes with
// one and needs no return value after it.
[[noreturn]] void invalid(const std::string& why) {
    throw DeviceProfileCatalog::LoadError(DeviceProfileCatalog::LoadError::Kind::decodingFailed,
                                          "The device catalogue is not valid: " + why);
}

// The reference points into the given object, so that object must outlive it. A key holding null
// counts as present here and is turned down by the caller's type check.
const Json& required(const Json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end())
        invalid(where + " lacks \"" + key + "\"");
    return *it;
}

std::string requiredString(const Json& object, const char* key, const std::string& where) {
    const Json& v = required(object, key, where);
    if (!v.is_string())
        invalid(where + ": \"" + key + "\" is not a string");
    return v.get<std::string>();
}

std::int64_t integerValue(const Json& v, const std::string& where) {
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    // A whole number written with a fraction part (44100.0) still reads as that integer.
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bound lies just under 2^63 (about 9.223e18), so the cast cannot overflow. 44100.0
        // passes, while 44100.5 fails the trunc comparison and ends in the error below.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
            return static_cast<std::int64_t>(d);
    }
    invalid(where + ": a value is not an integer");
}

// Repeated numbers collapse into one. An empty array is accepted and gives an empty set, which in
// DeviceCompatibilityChecker::check contains no known rate or depth.
std::set<std::int64_t> integerSet(const Json& object, const char* key, const std::string& where) {
    const Json& v = required(object, key, where);
    if (!v.is_array())
        invalid(where + ": \"" + key + "\" is not an array");
    std::set<std::int64_t> out;
    for (const Json& item : v)
        out.insert(integerValue(item, where + "." + key));
    return out;
}

DeviceProfile decodeProfile(const Json& object, std::size_t index) {
    // The index counts from zero and prefixes the error messages, so a fault in the second entry
    // reads "profile 1".
    const std::string where = "profile " + std::to_string(index);
    if (!object.is_object())
        invalid(where + " is not an object");
    DeviceProfile p;
    p.id = requiredString(object, "id", where);
    p.displayName = requiredString(object, "displayName", where);
    const std::string vendor = requiredString(object, "vendor", where);
    const auto v = vendorFromString(vendor);
    if (!v)
        invalid(where + ": unknown vendor \"" + vendor + "\"");
    p.vendor = *v;
    p.sampleRates = integerSet(object, "sampleRates", where);
    p.bitDepths = integerSet(object, "bitDepths", where);
    const Json& codecs = required(object, "codecs", where);
    if (!codecs.is_array())
        invalid(where + ": \"codecs\" is not an array");
    for (const Json& c : codecs) {
        if (!c.is_string())
            invalid(where + ": a codec is not a string");
        const auto codec = audioCodecFromString(c.get<std::string>());
        if (!codec)
            invalid(where + ": unknown codec \"" + c.get<std::string>() + "\"");
        p.codecs.insert(*codec);
    }
    return p;
}

} // namespace

// The index stores positions in all_ rather than pointers, so it stays right when the catalogue is
// copied or moved. The list must keep its order once indexed.
DeviceProfileCatalog::DeviceProfileCatalog(std::vector<DeviceProfile> profiles) : all_(std::move(profiles)) {
    for (std::size_t i = 0; i < all_.size(); ++i)
        byID_.emplace(all_[i].id, i);
}

DeviceProfileCatalog DeviceProfileCatalog::decode(std::string_view json) {
    Json document;
    try {
        // Parser exceptions are converted here, so malformed text reaches the caller as the same
        // LoadError kind as a wrong field.
        document = Json::parse(json.begin(), json.end());
    } catch (const Json::exception& e) {
        invalid(e.what());
    }
    if (!document.is_object())
        invalid("the document is not an object");
    // This refers into document, which therefore has to stay alive and unchanged until the loop is
    // done.
    const Json& list = required(document, "profiles", "the document");
    if (!list.is_array())
        invalid("\"profiles\" is not an array");
    std::vector<DeviceProfile> profiles;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        DeviceProfile p = decodeProfile(list[i], i);
        // A repeated id would make lookups ambiguous; the shipped document must not have one.
        if (!seen.insert(p.id).second)
            invalid("the id \"" + p.id + "\" is repeated");
        // The move comes after the id has been copied into seen and used in the message, since it
        // empties p.
        profiles.push_back(std::move(p));
    }
    return DeviceProfileCatalog(std::move(profiles));
}

DeviceProfileCatalog DeviceProfileCatalog::loadBundled(const ResourceProvider& resource) {
    // An empty std::function is handled like a provider that returns nothing: both lead to
    // resourceMissing instead of a bad_function_call.
    const std::optional<std::string> data = resource ? resource() : std::nullopt;
    if (!data)
        throw LoadError(LoadError::Kind::resourceMissing,
                        "The device catalogue \"DeviceProfiles.json\" is missing.");
    return decode(*data);
}

DeviceProfileCatalog DeviceProfileCatalog::loadBundled() {
    return loadBundled([] { return std::optional<std::string>(std::string(bundledResource())); });
}

std::optional<DeviceProfile> DeviceProfileCatalog::profile(const std::string& id) const {
    auto it = byID_.find(id);
    if (it == byID_.end())
        return std::nullopt;
    // The caller gets a copy, so changing it leaves the catalogue untouched.
    return all_[it->second];
}

std::vector<DeviceProfile> DeviceProfileCatalog::profiles(const std::vector<std::string>& ids) const {
    std::vector<DeviceProfile> out;
    for (const auto& id : ids) {
        auto it = byID_.find(id);
        if (it != byID_.end())
            out.push_back(all_[it->second]);
    }
    return out;
}

} // namespace KestruneCore
