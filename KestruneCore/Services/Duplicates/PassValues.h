#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace KestruneCore {

// The hash space is cut into parts by the values' top bits; a pass of the pair counting keeps the
// values of a range of parts, and the pairs are counted part by part.
constexpr unsigned kPartBits = 8;
constexpr std::size_t kParts = std::size_t{1} << kPartBits;

constexpr std::size_t partOf(std::uint32_t value) {
    return value >> (32 - kPartBits);
}

// Calls f(value) for each run of a print in its stored form (6-byte records: run length u16 LE,
// value u32 LE), without expanding the runs: only the distinct values count.
template <class F> void forEachRunValue(std::span<const std::uint8_t> runs, F&& f) {
    constexpr std::size_t kRecord = 6;
    const std::size_t records = runs.size() / kRecord;
    for (std::size_t r = 0; r < records; ++r) {
        const std::uint8_t* p = runs.data() + r * kRecord;
        if ((p[0] | p[1]) == 0)
            continue; // a run of nothing holds no hash
        f(static_cast<std::uint32_t>(p[2]) | (static_cast<std::uint32_t>(p[3]) << 8) |
          (static_cast<std::uint32_t>(p[4]) << 16) | (static_cast<std::uint32_t>(p[5]) << 24));
    }
}

// The value of the first run that holds a hash; 0 for runs that hold none.
std::uint32_t firstRunValue(std::span<const std::uint8_t> runs);

// Whether the runs hold at least `count` distinct values; stops as soon as they do.
bool holdsDistinct(std::span<const std::uint8_t> runs, std::size_t count);

// The values of one pass, print by print, in a few large blocks: no print has an allocation of its own.
class PassValues {
public:
    struct Entry {
        std::uint32_t print; // the print's index among the counter's prints
        std::uint32_t chunk;
        std::uint32_t offset;
        std::uint32_t count;
    };

    std::size_t size() const { return total_; }
    std::vector<Entry>& entries() { return entries_; }
    std::uint32_t* values(const Entry& e) { return chunks_[e.chunk].get() + e.offset; }

    // Appends the values of the runs that lie in parts [partBegin, partEnd), and counts every value
    // of the runs into `perPart` when it is given.
    void add(std::uint32_t print, std::span<const std::uint8_t> runs, std::size_t partBegin,
             std::size_t partEnd, std::array<std::size_t, kParts>* perPart);

    // Drops the values in parts from `partEnd` on; blocks emptied by the move are reused as it goes,
    // so that the values are never held twice.
    void keepBelow(std::size_t partEnd);

    // Takes over the values of `other`, which is left empty (its free blocks too), its prints
    // numbered from `printOffset` on. Values added later start a block of their own.
    void absorb(PassValues& other, std::uint32_t printOffset);

    // Deals the free blocks out in turn to `count` others (to(i) for the i-th).
    template <class To> void shareSpares(std::size_t count, const To& to) {
        for (std::size_t i = 0; i < spare_.size(); ++i)
            to(i % count).spare_.push_back(std::move(spare_[i]));
        spare_.clear();
    }

    // Keeps the blocks for the next pass: written once, their pages stay mapped.
    void clear();

private:
    struct FreeBlock {
        void operator()(std::uint32_t* p) const { std::free(p); }
    };
    using Block = std::unique_ptr<std::uint32_t[], FreeBlock>;

    static constexpr std::size_t kChunkValues = std::size_t{1} << 20;

    static Block allocateBlock(std::size_t count);
    std::uint32_t* reserve(std::size_t count);
    void commit(std::uint32_t print, std::uint32_t count);

    std::vector<Entry> entries_;
    std::vector<Block> chunks_;
    std::vector<Block> spare_; // blocks of kChunkValues, free
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t total_ = 0;
};

} // namespace KestruneCore
