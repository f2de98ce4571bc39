/*
 * Packs a sequence of 32-bit hashes into run-length records and unpacks it again. encode() writes
 * one record for each stretch of equal neighbours, and decode() first adds up the run counts to
 * size its output, then expands the records in order.
 */
#include "KestruneCore/Database/HashRLE.h"

#include <algorithm>

namespace KestruneCore {

namespace {
constexpr std::size_t kRecordSize = 6;
constexpr std::size_t kMaxRun = 0xFFFF;
} // namespace

std::vector<std::uint8_t> HashRLE::encode(std::span<const std::uint32_t> hashes) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < hashes.size()) {
        const std::uint32_t value = hashes[i];
        std::size_t run = 1;
        // The count has two bytes, so a run stops at kMaxRun: 70000 equal hashes become a record
        // of 65535 and one of 4465.
        while (i + run < hashes.size() && run < kMaxRun && hashes[i + run] == value)
            ++run;
        const std::uint8_t record[kRecordSize] = {
            static_cast<std::uint8_t>(run & 0xFF),           static_cast<std::uint8_t>(run >> 8),
            static_cast<std::uint8_t>(value & 0xFF),         static_cast<std::uint8_t>((value >> 8) & 0xFF),
            static_cast<std::uint8_t>((value >> 16) & 0xFF), static_cast<std::uint8_t>(value >> 24),
        };
        out.insert(out.end(), record, record + kRecordSize);
        i += run;
    }
    return out;
}

std::vector<std::uint32_t> HashRLE::decode(std::span<const std::uint8_t> data) {
    // Sized once: a library's prints are held side by side, and growing each one leaves the
    // allocator with as much again in freed pieces.
    std::size_t total = 0;
    // pos advances only past a whole record, so the unsigned subtraction cannot wrap. The total
    // may overshoot the limit by part of a run, which the reserve below clamps.
    for (std::size_t pos = 0; data.size() - pos >= kRecordSize && total < kMaxDecodedHashes;
         pos += kRecordSize)
        total += static_cast<std::size_t>(data[pos]) | (static_cast<std::size_t>(data[pos + 1]) << 8);
    std::vector<std::uint32_t> out;
    out.reserve(std::min(total, kMaxDecodedHashes));
    for (std::size_t pos = 0; data.size() - pos >= kRecordSize; pos += kRecordSize) {
        const std::size_t run =
            static_cast<std::size_t>(data[pos]) | (static_cast<std::size_t>(data[pos + 1]) << 8);
        const std::uint32_t value = static_cast<std::uint32_t>(data[pos + 2]) |
                                    (static_cast<std::uint32_t>(data[pos + 3]) << 8) |
                                    (static_cast<std::uint32_t>(data[pos + 4]) << 16) |
                                    (static_cast<std::uint32_t>(data[pos + 5]) << 24);
        // The last run is cut to the room left, and the break below keeps that subtraction from
        // wrapping.
        out.insert(out.end(), std::min(run, kMaxDecodedHashes - out.size()), value);
        if (out.size() == kMaxDecodedHashes)
            break;
    }
    return out;
}

} // namespace KestruneCore
