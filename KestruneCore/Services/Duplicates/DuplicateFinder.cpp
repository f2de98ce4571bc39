#include "KestruneCore/Services/Duplicates/DuplicateFinder.h"

#include <malloc.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "KestruneCore/Database/HashRLE.h"
#include "KestruneSupport/Processors.h"

namespace KestruneCore {

namespace {

std::string signatureOf(std::vector<std::uint32_t> firsts) {
    std::sort(firsts.begin(), firsts.end());
    std::string out;
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        if (i)
            out += '-';
        out += fmt::format("{:08X}", firsts[i]);
    }
    return out;
}

// The threads the pairs are counted on: one core of several is left to the caller's other work (the
// window stays live while the finder runs), but two cores both work; more threads than cores would
// only take turns.
std::size_t workerCount() {
    const auto cores = static_cast<unsigned>(usableProcessors());
    return std::clamp(cores > 2 ? cores - 1 : cores, 1u, 8u);
}

// Runs body(0 … count-1, worker) on up to `workers` threads, each index once; `worker` (below
// `workers`) names the thread, for buffers of its own. Returns when all are done.
template <class Body> void forEachIndex(std::size_t count, std::size_t workers, const Body& body) {
    const std::size_t threads = std::clamp<std::size_t>(count, 1, std::max<std::size_t>(workers, 1));
    std::atomic<std::size_t> next{0};
    const auto work = [&](std::size_t worker) {
        for (std::size_t i; (i = next.fetch_add(1)) < count;)
            body(i, worker);
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t)
        helpers.emplace_back(work, t);
    work(0);
    for (auto& h : helpers)
        h.join();
}

std::vector<UUID> sortedByText(std::vector<UUID> ids) {
    std::vector<std::pair<std::string, UUID>> keyed;
    keyed.reserve(ids.size());
    for (const auto& id : ids)
        keyed.emplace_back(id.uuidString(), id);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<UUID> out;
    out.reserve(keyed.size());
    for (auto& [text, id] : keyed)
        out.push_back(id);
    return out;
}

} // namespace

bool DuplicateFinder::durationsAgree(double a, double b) {
    const double longer = std::max(a, b);
    return std::abs(a - b) <= std::max(kDurationToleranceSeconds, kDurationToleranceShare * longer);
}

std::string DuplicateFinder::signature(const std::vector<const Fingerprint*>& members) {
    std::vector<std::uint32_t> firsts;
    for (const Fingerprint* f : members)
        if (f && !f->hashes.empty())
            firsts.push_back(f->hashes.front());
    return signatureOf(std::move(firsts));
}

DuplicateFindings DuplicateFinder::find(const std::vector<Track>&,
                                        std::unordered_map<UUID, Fingerprint> fingerprints,
                                        const std::unordered_map<UUID, std::string>& nameKeys,
                                        double threshold,
                                        const std::unordered_set<std::string>& suppressedAcousticSignatures,
                                        const std::unordered_set<std::string>& suppressedNameKeys) {
    // The prints in their stored form, as the library hands them over.
    std::vector<std::pair<UUID, std::pair<double, std::vector<std::uint8_t>>>> stored;
    std::unordered_set<UUID> fingerprinted;
    fingerprinted.reserve(fingerprints.size());
    for (auto& [id, fp] : fingerprints) {
        fingerprinted.insert(id);
        // A print of another version was made from another span or rate of the audio: comparing it
        // with a current one would miss real duplicates, so it waits to be made again.
        if (fp.isCurrentVersion() && !fp.hashes.empty())
            stored.push_back({id, {fp.durationSeconds, HashRLE::encode(fp.hashes)}});
        std::vector<std::uint32_t>().swap(fp.hashes);
    }
    const PrintPass pass = [&stored](const PrintEach& each) {
        for (const auto& [id, print] : stored)
            each(id, print.first, print.second);
    };
    DuplicateFindings findings;
    for (AcousticGroup& g : acousticGroups(pass, stored.size(), threshold))
        if (!suppressedAcousticSignatures.contains(g.id))
            findings.acousticGroups.push_back(std::move(g));
    findings.nameCollisions =
        nameCollisions(findings.acousticGroups, nameKeys, fingerprinted, suppressedNameKeys);
    return findings;
}

namespace {

// The hash space is cut into parts by the values' top bits; a pass keeps the values of a range of
// parts, and the pairs are counted part by part.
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
    return 0;
}

// Whether the runs hold at least `count` distinct values; stops as soon as they do.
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

// A block of values that frees itself.
struct FreeBlock {
    void operator()(std::uint32_t* p) const { std::free(p); }
};
using Block = std::unique_ptr<std::uint32_t[], FreeBlock>;

// A block of `count` values. The blocks of a pass are most of the grouping's memory and are written
// once as the prints are read: in pages of 2 MB where the system has them, the first write of each
// page costs one fault instead of 512.
Block allocateBlock(std::size_t count) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t bytes = count * sizeof(std::uint32_t);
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

// The values of one pass, print by print, in a few large blocks: no print has an allocation of its own.
class PassValues {
public:
    struct Entry {
        std::uint32_t print; // index into the finder's prints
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
             std::size_t partEnd, std::array<std::size_t, kParts>* perPart) {
        std::uint32_t* at = reserve(runs.size() / 6);
        std::uint32_t count = 0;
        forEachRunValue(runs, [&](std::uint32_t v) {
            const std::size_t part = partOf(v);
            if (perPart)
                ++(*perPart)[part];
            at[count] = v;
            count += part >= partBegin && part < partEnd ? 1 : 0;
        });
        commit(print, count);
    }

    // Drops the values in parts from `partEnd` on; blocks emptied by the move are reused as it goes,
    // so that the values are never held twice.
    void keepBelow(std::size_t partEnd) {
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
            if (i + 1 == old.size() || old[i + 1].chunk != e.chunk)
                spare_.push_back(std::move(oldChunks[e.chunk]));
        }
    }

    // Takes over the values of `other`, which is left empty (its free blocks too), its prints
    // numbered from `printOffset` on. Values added later start a block of their own.
    void absorb(PassValues& other, std::uint32_t printOffset) {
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
        capacity_ = used_ = 0;
        other.entries_.clear();
        other.chunks_.clear();
        other.spare_.clear();
        other.capacity_ = other.used_ = other.total_ = 0;
    }

    // Deals the free blocks out in turn to `count` others (to(i) for the i-th).
    template <class To> void shareSpares(std::size_t count, const To& to) {
        for (std::size_t i = 0; i < spare_.size(); ++i)
            to(i % count).spare_.push_back(std::move(spare_[i]));
        spare_.clear();
    }

    // Keeps the blocks for the next pass: written once, their pages stay mapped.
    void clear() {
        entries_.clear();
        for (auto& chunk : chunks_)
            if (chunk)
                spare_.push_back(std::move(chunk));
        chunks_.clear();
        used_ = 0;
        total_ = 0;
    }

private:
    static constexpr std::size_t kChunkValues = std::size_t{1} << 20;

    std::uint32_t* reserve(std::size_t count) {
        if (chunks_.empty() || capacity_ - used_ < count) {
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

    void commit(std::uint32_t print, std::uint32_t count) {
        if (count == 0)
            return;
        entries_.push_back({print, static_cast<std::uint32_t>(chunks_.size() - 1),
                            static_cast<std::uint32_t>(used_), count});
        used_ += count;
        total_ += count;
    }

    std::vector<Entry> entries_;
    std::vector<Block> chunks_;
    std::vector<Block> spare_; // blocks of kChunkValues, free
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t total_ = 0;
};

// A print that takes part in the comparison.
struct Print {
    UUID id;
    double seconds = 0;
    std::uint32_t firstHash = 0; // for the group's signature
    std::uint32_t distinct = 0;  // its distinct values, summed over the passes
    std::uint32_t rank = 0;      // its place in ascending id text
};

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
    void appendTo(PairCounts& out) const {
        for (const Slot& s : slots_)
            if (s.key != kEmpty)
                out.emplace_back(s.key, s.count);
    }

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

    void rehash(std::size_t size) {
        std::vector<Slot> old(size, Slot{kEmpty, 0});
        old.swap(slots_);
        mask_ = size - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
        for (const Slot& s : old)
            if (s.key != kEmpty) {
                std::size_t to = slotOf(s.key);
                while (slots_[to].key != kEmpty)
                    to = (to + 1) & mask_;
                slots_[to] = s;
            }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
};

// The counts of two lists ascending by key, keys unique in each: ascending, keys unique.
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
            merged.emplace_back(a[x].first, a[x].second + b[y].second);
            ++x;
            ++y;
        }
    }
    merged.insert(merged.end(), a.begin() + static_cast<std::ptrdiff_t>(x), a.end());
    merged.insert(merged.end(), b.begin() + static_cast<std::ptrdiff_t>(y), b.end());
    return merged;
}

// Counts, for every pair of prints, the values of parts [first, end) they share, into `shared`, and
// each print's distinct values of those parts into its `distinct`. Each print's values are first
// laid out part by part (in one counting pass: their order within a part does not matter), then runs
// of consecutive parts, each on a thread of its own, gather every print's values of the run into
// (value, print) postings, sort them, and walk the runs of equal values.
void countPairs(PassValues& pass, std::vector<Print>& prints, const std::vector<std::uint32_t>& byRank,
                std::size_t first, std::size_t end, PairCounts& shared) {
    auto& entries = pass.entries();
    const std::size_t workers = workerCount();
    const std::size_t n = prints.size();
    const std::size_t parts = end - first;
    const std::size_t count = entries.size();
    // Stretches of entries whose values follow each other in one block, and nothing else's: a
    // stretch's values are laid out anew as a whole.
    struct Span {
        std::size_t begin, end;  // entries
        std::uint32_t* base;     // the block's first value
        std::uint32_t valuesEnd; // past the last value of its entries, from `base`
    };
    std::vector<Span> spans;
    for (std::size_t i = 0; i < count; ++i) {
        const PassValues::Entry& e = entries[i];
        if (spans.empty() || entries[i - 1].chunk != e.chunk || spans.back().valuesEnd != e.offset)
            spans.push_back({i, i, pass.values(e) - e.offset, 0});
        spans.back().end = i + 1;
        spans.back().valuesEnd = e.offset + e.count;
    }
    // Each stretch's values are laid out again part by part, and within a part print by print: the
    // walk over a part then reads each stretch's values of the part in one go, where reading each
    // print's few values of the part apart would wait for memory at every print. starts[part * count
    // + i] is where entry i's values of the part begin in its block; they end where the next entry's
    // begin, or the stretch's next part's.
    std::vector<std::uint32_t> starts(parts * count);
    std::array<std::size_t, kParts> perPart{};
    {
        std::vector<std::vector<std::uint32_t>> scratch(workers), heldOf(workers);
        std::vector<std::array<std::size_t, kParts>> inPart(workers);
        forEachIndex(spans.size(), workers, [&](std::size_t s, std::size_t worker) {
            const Span& span = spans[s];
            // Each entry's values per part, entry by entry; then where they go, part by part.
            std::vector<std::uint32_t>& held = heldOf[worker];
            held.assign((span.end - span.begin) * parts, 0);
            for (std::size_t i = span.begin; i < span.end; ++i) {
                const PassValues::Entry& e = entries[i];
                const std::uint32_t* values = span.base + e.offset;
                std::uint32_t* row = held.data() + (i - span.begin) * parts;
                for (std::uint32_t k = 0; k < e.count; ++k)
                    ++row[partOf(values[k]) - first];
            }
            const std::uint32_t valuesBegin = entries[span.begin].offset;
            std::uint32_t at = valuesBegin;
            for (std::size_t part = 0; part < parts; ++part) {
                const std::uint32_t partBegin = at;
                for (std::size_t i = span.begin; i < span.end; ++i) {
                    starts[part * count + i] = at;
                    at += std::exchange(held[(i - span.begin) * parts + part], at - valuesBegin);
                }
                inPart[worker][part] += at - partBegin;
            }
            std::vector<std::uint32_t>& to = scratch[worker];
            to.resize(span.valuesEnd - valuesBegin);
            for (std::size_t i = span.begin; i < span.end; ++i) {
                const PassValues::Entry& e = entries[i];
                const std::uint32_t* values = span.base + e.offset;
                std::uint32_t* next = held.data() + (i - span.begin) * parts;
                for (std::uint32_t k = 0; k < e.count; ++k)
                    to[next[partOf(values[k]) - first]++] = values[k];
            }
            std::copy(to.begin(), to.end(), span.base + valuesBegin);
        });
        for (const auto& held : inPart)
            for (std::size_t part = 0; part < parts; ++part)
                perPart[part] += held[part];
    }
    std::vector<std::uint32_t> rankOf(count);
    for (std::size_t i = 0; i < count; ++i)
        rankOf[i] = prints[entries[i].print].rank;
    // The runs of parts the threads take: a run sorts several small parts at once, up to a size
    // that keeps each thread's postings small.
    constexpr std::size_t kRunPostings = std::size_t{1} << 18;
    std::vector<std::size_t> runStart{0};
    for (std::size_t part = 0, held = 0; part < parts; ++part) {
        if (held > 0 && held + perPart[part] > kRunPostings) {
            runStart.push_back(part);
            held = 0;
        }
        held += perPart[part];
    }
    runStart.push_back(parts);
    struct Worker {
        std::vector<std::uint64_t> gathered, postings;
        std::vector<std::uint32_t> digitCounts;
        std::vector<std::uint32_t> repeats; // by rank: values a print held again
        PairTable pairs;
    };
    std::vector<Worker> work(workers);
    forEachIndex(runStart.size() - 1, workers, [&](std::size_t r, std::size_t worker) {
        Worker& w = work[worker];
        std::size_t total = 0;
        for (std::size_t part = runStart[r]; part < runStart[r + 1]; ++part)
            total += perPart[part];
        if (total == 0)
            return;
        // A posting is its value in the upper half and its print's rank in the lower. The postings
        // are sorted by value in a few counting passes over a digit of its bits below the run's
        // first part, least significant first; the counts of every digit are taken as the
        // postings are gathered.
        const std::uint64_t base = static_cast<std::uint64_t>(first + runStart[r]) << (64 - kPartBits);
        const unsigned bits =
            32 - kPartBits + static_cast<unsigned>(std::bit_width(runStart[r + 1] - runStart[r] - 1));
        constexpr unsigned kMaxDigitBits = 12;
        const unsigned passes = (bits + kMaxDigitBits - 1) / kMaxDigitBits;
        const unsigned digitBits = (bits + passes - 1) / passes;
        const std::size_t digits = std::size_t{1} << digitBits;
        const std::uint64_t digitMask = digits - 1;
        std::vector<std::uint32_t>& counts = w.digitCounts;
        counts.assign(passes * digits, 0);
        std::vector<std::uint64_t>& gathered = w.gathered;
        std::vector<std::uint64_t>& postings = w.postings;
        gathered.resize(total);
        postings.resize(total);
        std::size_t at = 0;
        for (std::size_t part = runStart[r]; part < runStart[r + 1]; ++part) {
            const std::uint32_t* row = starts.data() + part * count;
            for (const Span& span : spans) {
                const std::uint32_t spanEnd =
                    part + 1 < parts ? starts[(part + 1) * count + span.begin] : span.valuesEnd;
                for (std::size_t i = span.begin; i < span.end; ++i) {
                    const std::uint64_t rank = rankOf[i];
                    const std::uint32_t valuesEnd = i + 1 < span.end ? row[i + 1] : spanEnd;
                    for (std::uint32_t k = row[i]; k < valuesEnd; ++k) {
                        const std::uint64_t p = (static_cast<std::uint64_t>(span.base[k]) << 32) | rank;
                        gathered[at++] = p;
                        const std::uint64_t offset = (p - base) >> 32;
                        for (unsigned pass = 0; pass < passes; ++pass)
                            ++counts[pass * digits + ((offset >> (pass * digitBits)) & digitMask)];
                    }
                }
            }
        }
        std::uint64_t* in = gathered.data();
        std::uint64_t* out = postings.data();
        for (unsigned pass = 0; pass < passes; ++pass) {
            std::uint32_t* next = counts.data() + pass * digits;
            for (std::uint32_t d = 0, sum = 0; d < digits; ++d)
                sum += std::exchange(next[d], sum);
            const unsigned shift = 32 + pass * digitBits;
            for (std::size_t x = 0; x < total; ++x)
                out[next[((in[x] - base) >> shift) & digitMask]++] = in[x];
            std::swap(in, out);
        }
        std::uint64_t* sorted = in;
        if (w.repeats.empty())
            w.repeats.assign(n, 0);
        for (std::size_t run = 0; run + 1 < total; ++run) {
            if ((sorted[run] ^ sorted[run + 1]) >> 32)
                continue; // most values: one print holds them
            const std::uint64_t value = sorted[run] >> 32;
            std::size_t runEnd = run + 2;
            while (runEnd < total && (sorted[runEnd] >> 32) == value)
                ++runEnd;
            // The holders come in the order the prints were read: by rank, then once each (a print
            // holding a value several times counts once).
            if (runEnd - run > 32)
                std::sort(sorted + run, sorted + runEnd);
            else
                for (std::size_t x = run + 1; x < runEnd; ++x) {
                    const std::uint64_t p = sorted[x];
                    std::size_t y = x;
                    for (; y > run && sorted[y - 1] > p; --y)
                        sorted[y] = sorted[y - 1];
                    sorted[y] = p;
                }
            std::size_t holdersEnd = run + 1;
            for (std::size_t x = run + 1; x < runEnd; ++x)
                if (sorted[x] != sorted[holdersEnd - 1])
                    sorted[holdersEnd++] = sorted[x];
                else
                    ++w.repeats[sorted[x] & 0xFFFFFFFFu];
            const std::size_t holders = holdersEnd - run;
            if (holders >= 2 && holders <= DuplicateFinder::kMaxTracksPerHash)
                for (std::size_t x = run; x < holdersEnd; ++x)
                    for (std::size_t y = x + 1; y < holdersEnd; ++y) // ranks ascend
                        w.pairs.add((sorted[x] & 0xFFFFFFFFu) * n + (sorted[y] & 0xFFFFFFFFu));
            run = runEnd - 1;
        }
    });
    std::vector<std::uint32_t>().swap(starts);
    // A print's distinct values: its values less those it held again.
    for (const PassValues::Entry& e : entries)
        prints[e.print].distinct += e.count;
    for (const Worker& w : work)
        for (std::size_t rank = 0; rank < w.repeats.size(); ++rank)
            prints[byRank[rank]].distinct -= w.repeats[rank];
    // Each thread's counts sorted on a thread, then merged pairwise with each other and the counts
    // of the passes before, two lists at a time on each thread.
    std::vector<PairCounts> lists(work.size());
    forEachIndex(work.size(), workers, [&](std::size_t k, std::size_t) {
        work[k].pairs.appendTo(lists[k]);
        work[k] = Worker();
        std::sort(lists[k].begin(), lists[k].end());
    });
    lists.push_back(std::move(shared));
    while (lists.size() > 1) {
        std::vector<PairCounts> merged((lists.size() + 1) / 2);
        forEachIndex(merged.size(), workers, [&](std::size_t k, std::size_t) {
            if (2 * k + 1 < lists.size())
                merged[k] = mergedCounts(lists[2 * k], lists[2 * k + 1]);
            else
                merged[k] = std::move(lists[2 * k]);
            PairCounts().swap(lists[2 * k]);
            if (2 * k + 1 < lists.size())
                PairCounts().swap(lists[2 * k + 1]);
        });
        lists.swap(merged);
    }
    shared = std::move(lists.front());
    // The helper threads' buffers go back to the system before the next pass reads: freed, they
    // would stay with the threads' heaps.
    ::malloc_trim(0);
}

} // namespace

std::size_t DuplicateFinder::threadCount() {
    return workerCount();
}

std::vector<AcousticGroup> DuplicateFinder::acousticGroups(const PrintPass& pass, std::size_t expectedPrints,
                                                           double threshold, std::size_t valuesPerPass) {
    return acousticGroups([&pass](std::size_t, const PrintEach& each) { pass(each); }, 1, expectedPrints,
                          threshold, valuesPerPass);
}

namespace {

// One slice of the prints as the passes read it, on a thread of its own: its prints, and the
// values of the pass it reads, before they join the others'.
struct SliceRead {
    PassValues values;
    std::vector<Print> prints;            // in the order of the slice's rows
    std::vector<std::int64_t> printOfRow; // by the row's place in the slice; -1: takes no part
    std::array<std::size_t, kParts> perPart{};
    std::size_t end = kParts; // the parts its values of the first pass keep
    std::uint32_t base = 0;   // the index of its first print among all
};

// A slice stops its read when another has failed: its work would be thrown away.
struct Abandoned {};

const char* const kPrintsChanged = "the prints changed while they were compared";

// Runs read(slice) for every slice, each on a thread of its own, and throws the first error once
// all have ended.
template <class Read>
void readSlices(std::vector<SliceRead>& slices, std::atomic<bool>& failed, const Read& read) {
    std::exception_ptr error;
    std::mutex errorMutex;
    forEachIndex(slices.size(), slices.size(), [&](std::size_t s, std::size_t) {
        try {
            read(s);
        } catch (const Abandoned&) {
        } catch (...) {
            std::lock_guard lock(errorMutex);
            if (!error)
                error = std::current_exception();
            failed = true;
        }
    });
    if (error)
        std::rethrow_exception(error);
}

} // namespace

std::vector<AcousticGroup> DuplicateFinder::acousticGroups(const PrintSlicePass& pass, std::size_t sliceCount,
                                                           std::size_t expectedPrints, double threshold,
                                                           std::size_t valuesPerPass) {
    valuesPerPass = std::max<std::size_t>(valuesPerPass, 1);
    sliceCount = std::max<std::size_t>(sliceCount, 1);
    std::vector<SliceRead> slices(sliceCount);
    std::atomic<bool> failed{false};
    // The first pass keeps the values of the parts below `end`, as many as fit: when they outgrow
    // the pass, the upper parts are dropped for a later pass. Each slice holds its share of the
    // pass's values and of the prints expected; the lowest end any slice keeps holds for all.
    const std::size_t sliceValues = std::max<std::size_t>(valuesPerPass / sliceCount, 1);
    const double slicePrints = static_cast<double>(expectedPrints) / static_cast<double>(sliceCount);
    std::atomic<std::size_t> sharedEnd{kParts};
    readSlices(slices, failed, [&](std::size_t s) {
        SliceRead& slice = slices[s];
        pass(s, [&](const UUID& id, double seconds, std::span<const std::uint8_t> runs) {
            if (failed.load(std::memory_order_relaxed))
                throw Abandoned{};
            // Fingerprints of silence or of a few seconds of audio take no part (kMinDistinctHashes).
            if (!holdsDistinct(runs, kMinDistinctHashes)) {
                slice.printOfRow.push_back(-1);
                return;
            }
            const auto index = static_cast<std::uint32_t>(slice.prints.size());
            slice.printOfRow.push_back(index);
            slice.prints.push_back({id, seconds, firstRunValue(runs), 0, 0});
            if (const std::size_t shared = sharedEnd.load(std::memory_order_relaxed); shared < slice.end) {
                slice.end = shared;
                slice.values.keepBelow(slice.end);
            }
            slice.values.add(index, runs, 0, slice.end, &slice.perPart);
            if (slice.values.size() <= sliceValues || slice.end == 1)
                return;
            // What the kept parts will hold at the end, judged by the prints read so far.
            const double scale = std::max(1.0, slicePrints / static_cast<double>(slice.printOfRow.size()));
            std::size_t keep = 1;
            double projected = static_cast<double>(slice.perPart[0]) * scale;
            while (keep < slice.end && projected + static_cast<double>(slice.perPart[keep]) * scale <=
                                           static_cast<double>(sliceValues))
                projected += static_cast<double>(slice.perPart[keep++]) * scale;
            if (keep < slice.end) {
                slice.end = keep;
                slice.values.keepBelow(slice.end);
                for (std::size_t shared = sharedEnd.load();
                     keep < shared && !sharedEnd.compare_exchange_weak(shared, keep);) {
                }
            }
        });
    });
    std::size_t end = sharedEnd.load();
    std::vector<Print> prints;
    std::array<std::size_t, kParts> perPart{};
    PassValues values;
    // The slices' values join in slice order, without a copy: their blocks change hands.
    const auto gather = [&] {
        for (SliceRead& slice : slices)
            values.absorb(slice.values, slice.base);
    };
    for (SliceRead& slice : slices) {
        if (slice.end > end)
            slice.values.keepBelow(end);
        slice.base = static_cast<std::uint32_t>(prints.size());
        for (Print& p : slice.prints)
            prints.push_back(std::move(p));
        std::vector<Print>().swap(slice.prints);
        for (std::size_t part = 0; part < kParts; ++part)
            perPart[part] += slice.perPart[part];
    }
    gather();
    const std::size_t n = prints.size();
    // The prints by rank: the order of the ids' bytes is that of their text (upper-case hex digits at
    // fixed places).
    std::vector<std::uint32_t> byRank(n);
    std::iota(byRank.begin(), byRank.end(), 0u);
    std::sort(byRank.begin(), byRank.end(),
              [&](std::uint32_t a, std::uint32_t b) { return prints[a].id < prints[b].id; });
    for (std::uint32_t r = 0; r < n; ++r) {
        // A track handed over twice would match itself: the slices did not read one library.
        if (r > 0 && prints[byRank[r]].id == prints[byRank[r - 1]].id)
            throw std::runtime_error(kPrintsChanged);
        prints[byRank[r]].rank = r;
    }

    PairCounts shared;
    countPairs(values, prints, byRank, 0, end, shared);
    values.clear();
    std::size_t left =
        std::accumulate(perPart.begin() + static_cast<std::ptrdiff_t>(end), perPart.end(), std::size_t{0});
    for (std::size_t first = end; first < kParts; first = end) {
        // The parts left are shared out evenly among as few passes as they need: a pass takes parts
        // until it holds its share (one part at least), and never more than a pass may hold.
        const std::size_t passesLeft = std::max<std::size_t>(1, (left + valuesPerPass - 1) / valuesPerPass);
        const std::size_t share = (left + passesLeft - 1) / passesLeft;
        std::size_t total = perPart[first];
        end = first + 1;
        while (end < kParts && total < share && total + perPart[end] <= valuesPerPass)
            total += perPart[end++];
        left -= total;
        if (total == 0)
            continue;
        // The blocks of the last pass go back to the slices, to be filled again.
        values.shareSpares(slices.size(), [&](std::size_t s) -> PassValues& { return slices[s].values; });
        readSlices(slices, failed, [&](std::size_t s) {
            SliceRead& slice = slices[s];
            std::size_t row = 0;
            pass(s, [&](const UUID& id, double, std::span<const std::uint8_t> runs) {
                if (failed.load(std::memory_order_relaxed))
                    throw Abandoned{};
                if (row >= slice.printOfRow.size())
                    throw std::runtime_error(kPrintsChanged);
                const std::int64_t print = slice.printOfRow[row++];
                if (print < 0)
                    return;
                if (prints[slice.base + static_cast<std::size_t>(print)].id != id)
                    throw std::runtime_error(kPrintsChanged);
                slice.values.add(static_cast<std::uint32_t>(print), runs, first, end, nullptr);
            });
            if (row != slice.printOfRow.size())
                throw std::runtime_error(kPrintsChanged);
        });
        gather();
        countPairs(values, prints, byRank, first, end, shared);
        values.clear();
    }
    // In pair order, so that the averages are summed the same way every time.
    std::vector<std::vector<std::pair<std::size_t, double>>> edges(n);
    for (const auto& [key, count] : shared) {
        const std::size_t a = key / n, b = key % n;
        const Print& pa = prints[byRank[a]];
        const Print& pb = prints[byRank[b]];
        const std::size_t m = std::min(pa.distinct, pb.distinct);
        if (m == 0)
            continue;
        const double similarity = static_cast<double>(count) / static_cast<double>(m);
        if (threshold <= similarity && durationsAgree(pa.seconds, pb.seconds)) {
            edges[a].emplace_back(b, similarity);
            edges[b].emplace_back(a, similarity);
        }
    }

    std::vector<AcousticGroup> groups;
    std::vector<bool> visited(n, false);
    for (std::size_t start = 0; start < n; ++start) {
        if (visited[start] || edges[start].empty())
            continue;
        std::vector<std::size_t> members, stack{start};
        visited[start] = true;
        double edgeSum = 0;
        std::size_t edgeCount = 0;
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            members.push_back(i);
            for (const auto& [j, s] : edges[i]) {
                if (i < j) { // each undirected edge once
                    edgeSum += s;
                    ++edgeCount;
                }
                if (!visited[j]) {
                    visited[j] = true;
                    stack.push_back(j);
                }
            }
        }
        if (members.size() < 2)
            continue;
        std::sort(members.begin(), members.end());
        std::vector<std::uint32_t> firsts;
        std::vector<UUID> ids;
        for (std::size_t i : members) {
            const Print& p = prints[byRank[i]];
            firsts.push_back(p.firstHash);
            ids.push_back(p.id); // ascending text already: ranks follow text order
        }
        groups.push_back({signatureOf(std::move(firsts)), std::move(ids),
                          edgeCount ? edgeSum / static_cast<double>(edgeCount) : 1.0});
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.trackIDs.size() > b.trackIDs.size(); });
    return groups;
}

std::vector<NameCollision>
DuplicateFinder::nameCollisions(const std::vector<AcousticGroup>& groups,
                                const std::unordered_map<UUID, std::string>& nameKeys,
                                const std::unordered_set<UUID>& fingerprinted,
                                const std::unordered_set<std::string>& suppressedNameKeys) {
    std::vector<NameCollision> collisions;
    // A track is in one group at most: groups are the connected parts of the match graph.
    std::unordered_map<UUID, std::size_t> groupOf;
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (const UUID& id : groups[g].trackIDs)
            groupOf.emplace(id, g);
    // Nearly every key names one track: they are counted first, and only the keys named twice or
    // more are gathered and sorted (a tree of every key took tens of milliseconds at 20,000 tracks).
    std::unordered_map<std::string_view, std::uint32_t> named;
    named.reserve(nameKeys.size());
    for (const auto& entry : nameKeys)
        ++named[entry.second];
    std::vector<std::pair<std::string_view, UUID>> shared;
    for (const auto& [id, key] : nameKeys)
        if (named.find(key)->second >= 2 && !suppressedNameKeys.contains(key))
            shared.emplace_back(key, id);
    // Keys in ascending order, so that equal-sized collisions come out the same way every time.
    std::sort(shared.begin(), shared.end());
    for (std::size_t begin = 0, end = 0; begin < shared.size(); begin = end) {
        const std::string_view key = shared[begin].first;
        std::vector<UUID> ids;
        for (end = begin; end < shared.size() && shared[end].first == key; ++end)
            ids.push_back(shared[end].second);
        const auto first = groupOf.find(ids.front());
        const bool explained =
            first != groupOf.end() && std::all_of(ids.begin(), ids.end(), [&](const UUID& id) {
                const auto g = groupOf.find(id);
                return g != groupOf.end() && g->second == first->second;
            });
        if (explained)
            continue;
        const bool anyFingerprint =
            std::any_of(ids.begin(), ids.end(), [&](const UUID& id) { return fingerprinted.contains(id); });
        if (!anyFingerprint)
            continue;
        collisions.push_back({std::string(key), sortedByText(std::move(ids))});
    }

    std::stable_sort(collisions.begin(), collisions.end(),
                     [](const auto& a, const auto& b) { return a.trackIDs.size() > b.trackIDs.size(); });
    return collisions;
}
} // namespace KestruneCore
