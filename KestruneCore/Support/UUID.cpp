/*
 * Creates, parses and prints UUIDs through libuuid, and hashes them for unordered containers.
 */
#include "KestruneCore/Support/UUID.h"

#include <cstring>
#include <uuid/uuid.h>

namespace KestruneCore {

UUID UUID::random() {
    UUID u;
    uuid_generate_random(u.bytes.data());
    return u;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    // Keeps memcpy within text, which need not end in a zero byte; uuid_parse needs one, hence the
    // copy.
    if (text.size() != 36)
        return std::nullopt;
    char buf[37];
    std::memcpy(buf, text.data(), 36);
    buf[36] = '\0';
    UUID u;
    if (uuid_parse(buf, u.bytes.data()) != 0)
        return std::nullopt;
    return u;
}

std::string UUID::uuidString() const {
    // Room for 36 characters and the closing zero that libuuid writes.
    char buf[37];
    uuid_unparse_upper(bytes.data(), buf);
    return buf;
}

std::string UUID::lowercaseString() const {
    char buf[37];
    uuid_unparse_lower(bytes.data(), buf);
    return buf;
}

bool UUID::isNil() const {
    for (auto b : bytes)
        if (b != 0)
            return false;
    return true;
}

} // namespace KestruneCore

std::size_t std::hash<KestruneCore::UUID>::operator()(const KestruneCore::UUID& u) const noexcept {
    std::size_t h = 1469598103934665603ull;
    // Xor before multiply makes the result depend on byte order; the unsigned product wraps on
    // overflow.
    for (auto b : u.bytes)
        h = (h ^ b) * 1099511628211ull;
    return h;
}
