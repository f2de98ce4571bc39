/*
 * Keeps the run values of many prints packed in large blocks, with an entry for each print that
 * holds its block, offset and count. Writing takes two steps: reserve hands out room at the end of
 * the last block, the caller fills it, and commit records how much of it stays, so nothing else
 * may reserve in between. Later passes thin the values out or start again, and blocks they have
 * emptied wait in spare_ to be reused without a new allocation.
 */
#include "KestruneCore/Services/Duplicates/PassValues.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace KestruneCore {

std::uint32_t firstRunValue(std::span<const std::uint8_t> runs) {
    constexpr std::size_t kRecord = 6;
    for (std::size_t at = 0; at + kRecord <= runs.size(); at += kRecord) {
        std::uint32_t value = 0;
        bool holds = false;
        forEachRunValue(runs.subspan(at, kRecord), [&](std::uint32_t v) {
            value = v;
            holds = true;
        });
        if (holds)
            return value;
    }
    // A list without values looks the same as one whose first value is 0.
    return 0;
}

// Stops reading as soon as enough different values are found; the linear search suits a small
// count. A count of 0 is met by any list.
bool holdsDistinct(std::span<const std::uint8_t> runs, std::size_t count) {
    constexpr std::size_t kRecord = 6;
    std::vector<std::uint32_t> seen;
    seen.reserve(count);
    for (std::size_t at = 0; at + kRecord <= runs.size() && seen.size() < count; at += kRecord)
        forEachRunValue(runs.subspan(at, kRecord), [&](std::uint32_t v) {
            if (std::find(seen.begin(), seen.end(), v) == seen.end())
                seen.push_back(v);
        });
    return seen.size() >= count;
}

void PassValues::add(std::uint32_t print, std::span<const std::uint8_t> runs, std::size_t partBegin,
                     std::size_t partEnd, std::array<std::size_t, kParts>* perPart) {
    // Room for one value per six-byte record, before it is known how many stay.
    std::uint32_t* at = reserve(runs.size() / 6);
    std::uint32_t count = 0;
    forEachRunValue(runs, [&](std::uint32_t v) {
        const std::size_t part = partOf(v);
        if (perPart)
            ++(*perPart)[part];
        // Each value is written, but count moves on only for parts in [partBegin, partEnd), so the
        // next value overwrites a rejected one. Parts 2, 5, 3 with the range [2, 4) leave the
        // first and third.
        at[count] = v;
        count += part >= partBegin && part < partEnd ? 1 : 0;
    });
    commit(print, count);
}

void PassValues::keepBelow(std::size_t partEnd) {
    std::vector<Entry> old = std::move(entries_);
    std::vector<Block> oldChunks = std::move(chunks_);
    entries_.clear();
    chunks_.clear();
    used_ = 0;
    total_ = 0;
    for (std::size_t i = 0; i < old.size(); ++i) {
        const Entry& e = old[i];
        const std::uint32_t* from = oldChunks[e.chunk].get() + e.offset;
        std::uint32_t* at = reserve(e.count);
        std::uint32_t count = 0;
        // Without a branch: whether a value stays is as good as random.
        for (std::uint32_t k = 0; k < e.count; ++k) {
            at[count] = from[k];
            count += partOf(from[k]) < partEnd ? 1 : 0;
        }
        commit(e.print, count);
        // Entries of one block are adjacent, so a change of block means this one is fully read.
        // Handing it over earlier would let reserve overwrite values still to be copied.
        if (i + 1 == old.size() || old[i + 1].chunk != e.chunk)
            spare_.push_back(std::move(oldChunks[e.chunk]));
    }
}

void PassValues::absorb(PassValues& other, std::uint32_t printOffset) {
    // Taken before the other's blocks are appended: with 3 blocks here, its block 0 becomes block
    // 3.
    const auto chunkOffset = static_cast<std::uint32_t>(chunks_.size());
    for (Entry e : other.entries_) {
        e.print += printOffset;
        e.chunk += chunkOffset;
        entries_.push_back(e);
    }
    for (auto& chunk : other.chunks_)
        chunks_.push_back(std::move(chunk));
    for (auto& chunk : other.spare_)
        spare_.push_back(std::move(chunk));
    total_ += other.total_;
    // The last block may now be one of the other's, whose fill used_ does not describe. Zero
    // capacity makes the next print start a block.
    capacity_ = used_ = 0;
    other.entries_.clear();
    other.chunks_.clear();
    other.spare_.clear();
    other.capacity_ = other.used_ = other.total_ = 0;
}

void PassValues::clear() {
    entries_.clear();
    for (auto& chunk : chunks_)
        if (chunk)
            spare_.push_back(std::move(chunk));
    chunks_.clear();
    used_ = 0;
    total_ = 0;
}

// The blocks of a pass are most of the grouping's memory and are written once as the prints are
// read: in pages of 2 MB where the system has them, the first write of each page costs one fault
// instead of 512.
PassValues::Block PassValues::allocateBlock(std::size_t count) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t bytes = count * sizeof(std::uint32_t);
    // aligned_alloc gets only whole multiples of its alignment; other sizes come from malloc.
    if (bytes % kHugePage == 0) {
        if (void* p = std::aligned_alloc(kHugePage, bytes)) {
            ::madvise(p, bytes, MADV_HUGEPAGE); // only advice: small pages serve as well
            return Block(static_cast<std::uint32_t*>(p));
        }
    } else if (void* p = std::malloc(bytes)) {
        return Block(static_cast<std::uint32_t*>(p));
    }
    throw std::bad_alloc();
}

std::uint32_t* PassValues::reserve(std::size_t count) {
    if (chunks_.empty() || capacity_ - used_ < count) {
        // A spare block has room for at least kChunkValues, so only requests up to that size may
        // take one.
        if (count <= kChunkValues && !spare_.empty()) {
            chunks_.push_back(std::move(spare_.back()));
            spare_.pop_back();
            capacity_ = kChunkValues;
        } else {
            // A print larger than a block gets a block of its own size.
            capacity_ = std::max(kChunkValues, count);
            chunks_.push_back(allocateBlock(capacity_));
        }
        used_ = 0;
    }
    return chunks_.back().get() + used_;
}

// A print with no value kept gets no entry, and its reserved room goes to the next print.
void PassValues::commit(std::uint32_t print, std::uint32_t count) {
    if (count == 0)
        return;
    entries_.push_back(
        {print, static_cast<std::uint32_t>(chunks_.size() - 1), static_cast<std::uint32_t>(used_), count});
    used_ += count;
    total_ += count;
}

} // namespace KestruneCore
