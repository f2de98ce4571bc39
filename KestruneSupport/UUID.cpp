/*
 * Makes, parses, prints and hashes 16-byte identifiers. New ones are cut from a per-thread buffer
 * of kernel random bytes, with libuuid as the fallback source and as the text converter. The
 * buffer is thread-local, so threads draw ids without a lock.
 */
#include "KestruneSupport/UUID.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>
#include <uuid/uuid.h>

namespace KestruneSupport {

UUID UUID::random() {
    // Version 4 from the kernel's secure source, drawn in batches: libuuid's own generator
    // serialises its callers on glibc's random() lock, which shows when threads make
    // thousands of ids (a lint of a full stick).
    thread_local std::array<std::uint8_t, 4096> pool;
    // Starting at the end marks the pool as empty, so a thread's first call fills it. One fill
    // gives 4096 / 16 = 256 ids, and the equality test below relies on 16 dividing 4096.
    thread_local std::size_t used = pool.size();
    if (used == pool.size()) {
        std::size_t got = 0;
        while (got < pool.size()) {
            const ssize_t n = ::getrandom(pool.data() + got, pool.size() - got, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        // After a failed read `used` stays at the end, so the next call tries the kernel again.
        if (got < pool.size()) {
            UUID u;
            uuid_generate_random(u.bytes.data());
            return u;
        }
        used = 0;
    }
    UUID u;
    std::memcpy(u.bytes.data(), pool.data() + used, u.bytes.size());
    used += u.bytes.size();
    // The masks keep the random low bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40); // version 4
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return u;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    // The length check keeps the copy within `buf`, which adds the terminator uuid_parse needs.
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

} // namespace KestruneSupport

std::size_t std::hash<KestruneSupport::UUID>::operator()(const KestruneSupport::UUID& u) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : u.bytes)
        h = (h ^ b) * 1099511628211ull;
    return h;
}
