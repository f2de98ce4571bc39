#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace KestruneCore {

// The values two prints share, by pair: a pair is keyed by the ranks of its prints, lower first
// (lower * prints + higher), ascending by key.
using PairCounts = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// A thread's counts of shared values by pair key, open addressing: most increments fall on pairs
// already met (a copy shares thousands of values with its original), and a flat table finds them
// without an allocation or a pointer to follow.
class PairTable {
public:
    PairTable() { rehash(std::size_t{1} << 12); }

    void add(std::uint64_t key) {
        for (std::size_t slot = slotOf(key);; slot = (slot + 1) & mask_) {
            Slot& s = slots_[slot];
            if (s.key == key) {
                ++s.count;
                return;
            }
            if (s.key == kEmpty) {
                s = {key, 1};
                if (++used_ * 2 > slots_.size())
                    rehash(slots_.size() * 2);
                return;
            }
        }
    }

    // Appends the counts to `out`, in no order.
    void appendTo(PairCounts& out) const;

private:
    // No pair has it: the highest key is prints² - 1.
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    // A key and its count side by side: a count is one cache line away from its key at most.
    struct Slot {
        std::uint64_t key;
        std::uint32_t count;
    };

    std::size_t slotOf(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    void rehash(std::size_t size);

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
};

// The counts of two lists ascending by key, keys unique in each: ascending, keys unique.
PairCounts mergedCounts(const PairCounts& a, const PairCounts& b);

} // namespace KestruneCore
