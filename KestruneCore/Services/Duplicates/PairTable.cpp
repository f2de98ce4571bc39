/*
 * Grows and empties the table that counts shared values by pair, and joins two sorted count lists
 * into one. The table gives up its counts in slot order, so they must be sorted by key before they
 * can be merged.
 */
#include "KestruneCore/Services/Duplicates/PairTable.h"

#include <bit>
#include <cstddef>

namespace KestruneCore {

void PairTable::appendTo(PairCounts& out) const {
    for (const Slot& s : slots_)
        if (s.key != kEmpty)
            out.emplace_back(s.key, s.count);
}

void PairTable::rehash(std::size_t size) {
    std::vector<Slot> old(size, Slot{kEmpty, 0});
    old.swap(slots_);
    mask_ = size - 1;
    // The slot is the top bits of the hash product: 4096 slots give a shift of 64 - 12 = 52. The
    // size must be a power of two above one.
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    for (const Slot& s : old)
        if (s.key != kEmpty) {
            std::size_t to = slotOf(s.key);
            // Keys are unique in the old table, so the first empty slot will do.
            while (slots_[to].key != kEmpty)
                to = (to + 1) & mask_;
            slots_[to] = s;
        }
}

PairCounts mergedCounts(const PairCounts& a, const PairCounts& b) {
    PairCounts merged;
    merged.reserve(a.size() + b.size());
    std::size_t x = 0, y = 0;
    while (x < a.size() && y < b.size()) {
        if (a[x].first < b[y].first)
            merged.push_back(a[x++]);
        else if (b[y].first < a[x].first)
            merged.push_back(b[y++]);
        else {
            // Key 3 with counts 2 and 5 becomes one entry of 7.
            merged.emplace_back(a[x].first, a[x].second + b[y].second);
            ++x;
            ++y;
        }
    }
    merged.insert(merged.end(), a.begin() + static_cast<std::ptrdiff_t>(x), a.end());
    merged.insert(merged.end(), b.begin() + static_cast<std::ptrdiff_t>(y), b.end());
    return merged;
}

} // namespace KestruneCore
