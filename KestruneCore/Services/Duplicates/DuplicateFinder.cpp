#include "KestruneCore/Services/Duplicates/DuplicateFinder.h"

#include <malloc.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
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

// Sorts `values` ascending: three counting passes of 11 bits each, a few times faster than a
// comparison sort for the thousands of values of a print.
void radixSort(std::uint32_t* values, std::size_t count, std::vector<std::uint32_t>& scratch) {
    if (count < 64) {
        std::sort(values, values + count);
        return;
    }
    scratch.resize(count);
    std::uint32_t* from = values;
    std::uint32_t* to = scratch.data();
    for (unsigned shift = 0; shift < 32; shift += 11) {
        std::array<std::uint32_t, 2049> starts{};
        for (std::size_t i = 0; i < count; ++i)
            ++starts[((from[i] >> shift) & 2047) + 1];
        for (std::size_t b = 1; b < starts.size(); ++b)
            starts[b] += starts[b - 1];
        for (std::size_t i = 0; i < count; ++i)
            to[starts[(from[i] >> shift) & 2047]++] = from[i];
        std::swap(from, to);
    }
    // Three passes leave the result in the scratch buffer.
    std::copy(from, from + count, values);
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

using Counts = std::unordered_map<std::uint64_t, std::uint32_t>;

// Counts, for every pair of prints, the values of parts [first, end) they share, into `shared`:
// each print's values of the pass become its distinct values, ascending, then each part's index of
// (value, print) pairs is built and walked on a thread of its own. A pair is keyed by the ranks of
// its prints, lower first.
void countPairs(PassValues& pass, std::vector<Print>& prints, std::size_t first, std::size_t end,
                Counts& shared) {
    auto& entries = pass.entries();
    const std::size_t workers = workerCount();
    std::vector<std::vector<std::uint32_t>> scratch(workers);
    forEachIndex(entries.size(), workers, [&](std::size_t i, std::size_t worker) {
        PassValues::Entry& e = entries[i];
        std::uint32_t* begin = pass.values(e);
        radixSort(begin, e.count, scratch[worker]);
        e.count = static_cast<std::uint32_t>(std::unique(begin, begin + e.count) - begin);
    });
    std::vector<std::vector<std::uint32_t>>().swap(scratch);
    for (const auto& e : entries)
        prints[e.print].distinct += e.count;
    const std::size_t n = prints.size();
    const std::size_t parts = end - first;
    const std::size_t count = entries.size();
    // Where each part starts in each (sorted) entry, part by part: the walk over one part reads its
    // row in order.
    std::vector<std::uint32_t> starts(count * (parts + 1));
    forEachIndex(count, workers, [&](std::size_t i, std::size_t) {
        const PassValues::Entry& e = entries[i];
        const std::uint32_t* values = pass.values(e);
        std::uint32_t k = 0;
        for (std::size_t part = 0; part < parts; ++part) {
            while (k < e.count && partOf(values[k]) < first + part)
                ++k;
            starts[part * count + i] = k;
        }
        starts[parts * count + i] = e.count;
    });
    std::vector<const std::uint32_t*> valuesOf(count);
    std::vector<std::uint32_t> rankOf(count);
    for (std::size_t i = 0; i < count; ++i) {
        valuesOf[i] = pass.values(entries[i]);
        rankOf[i] = prints[entries[i].print].rank;
    }
    std::vector<Counts> counts(parts);
    std::vector<std::vector<std::uint64_t>> postingsOf(workers);
    forEachIndex(parts, workers, [&](std::size_t part, std::size_t worker) {
        // (value, rank) pairs in value order: distributed into buckets by the next bits of the
        // value (a counting sort, in one pass over the entries), then each small bucket sorted.
        constexpr unsigned kBucketBits = 14;
        constexpr unsigned kShift = 32 - kPartBits - kBucketBits;
        constexpr std::uint32_t kBucketMask = (1u << kBucketBits) - 1;
        const std::uint32_t* from = starts.data() + part * count;
        const std::uint32_t* to = starts.data() + (part + 1) * count;
        // Each entry's few values of the part lie far from the next entry's: they are fetched a
        // few entries ahead, or the walk would wait for memory at every entry.
        constexpr std::size_t kAhead = 8;
        const auto fetchAhead = [&](std::size_t i) {
            if (i + kAhead < count)
                __builtin_prefetch(valuesOf[i + kAhead] + from[i + kAhead]);
        };
        std::vector<std::uint32_t> bucketStart((std::size_t{1} << kBucketBits) + 1, 0);
        for (std::size_t i = 0; i < count; ++i) {
            fetchAhead(i);
            const std::uint32_t* values = valuesOf[i];
            for (std::uint32_t k = from[i]; k < to[i]; ++k)
                ++bucketStart[((values[k] >> kShift) & kBucketMask) + 1];
        }
        for (std::size_t b = 1; b < bucketStart.size(); ++b)
            bucketStart[b] += bucketStart[b - 1];
        // A posting is its value in the upper half and its print's rank in the lower: sorted as
        // numbers, they come in value order and, within a value, in rank order.
        std::vector<std::uint64_t>& postings = postingsOf[worker];
        postings.resize(bucketStart.back());
        std::vector<std::uint32_t> fill(bucketStart.begin(), bucketStart.end() - 1);
        for (std::size_t i = 0; i < count; ++i) {
            fetchAhead(i);
            const std::uint32_t* values = valuesOf[i];
            const std::uint64_t rank = rankOf[i];
            for (std::uint32_t k = from[i]; k < to[i]; ++k)
                postings[fill[(values[k] >> kShift) & kBucketMask]++] =
                    (static_cast<std::uint64_t>(values[k]) << 32) | rank;
        }
        for (std::size_t b = 0; b + 1 < bucketStart.size(); ++b)
            if (bucketStart[b + 1] - bucketStart[b] > 1)
                std::sort(postings.begin() + bucketStart[b], postings.begin() + bucketStart[b + 1]);
        Counts& partCounts = counts[part];
        for (std::size_t run = 0; run < postings.size();) {
            std::size_t runEnd = run + 1;
            while (runEnd < postings.size() && (postings[runEnd] >> 32) == (postings[run] >> 32))
                ++runEnd;
            const std::size_t holders = runEnd - run;
            if (holders >= 2 && holders <= DuplicateFinder::kMaxTracksPerHash)
                for (std::size_t x = run; x < runEnd; ++x)
                    for (std::size_t y = x + 1; y < runEnd; ++y) // ranks within a run ascend
                        ++partCounts[(postings[x] & 0xFFFFFFFFu) * n + (postings[y] & 0xFFFFFFFFu)];
            run = runEnd;
        }
    });
    std::vector<std::vector<std::uint64_t>>().swap(postingsOf);
    for (Counts& part : counts) {
        for (const auto& [key, count] : part)
            shared[key] += count;
        Counts().swap(part);
    }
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
    {
        // The order of the bytes is that of the text: upper-case hex digits at fixed places.
        std::vector<std::uint32_t> byText(n);
        std::iota(byText.begin(), byText.end(), 0u);
        std::sort(byText.begin(), byText.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return prints[a].id < prints[b].id; });
        for (std::uint32_t r = 0; r < n; ++r) {
            // A track handed over twice would match itself: the slices did not read one library.
            if (r > 0 && prints[byText[r]].id == prints[byText[r - 1]].id)
                throw std::runtime_error(kPrintsChanged);
            prints[byText[r]].rank = r;
        }
    }

    Counts shared;
    countPairs(values, prints, 0, end, shared);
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
        countPairs(values, prints, first, end, shared);
        values.clear();
    }
    std::vector<std::uint32_t> byRank(n);
    for (std::uint32_t i = 0; i < n; ++i)
        byRank[prints[i].rank] = i;
    // In pair order, so that the averages are summed the same way every time.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs(shared.begin(), shared.end());
    Counts().swap(shared);
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::vector<std::pair<std::size_t, double>>> edges(n);
    for (const auto& [key, count] : pairs) {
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
