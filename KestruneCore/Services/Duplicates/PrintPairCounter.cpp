#include "KestruneCore/Services/Duplicates/PrintPairCounter.h"

#include "KestruneCore/Services/Duplicates/PassValues.h"
#include "KestruneSupport/Processors.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <exception>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <utility>

namespace KestruneCore {

namespace {

// The threads the pairs are counted on: one core of several is left to the caller's other work (the
// window stays live while the finder runs), but two cores both work; more threads than cores would
// only take turns.
std::size_t workerCount() {
    const auto cores = static_cast<unsigned>(KestruneSupport::usableProcessors());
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

using Print = PrintPairCounter::Print;

// A stretch of a pass's entries whose values follow each other in one block, and nothing else's:
// a stretch's values are laid out anew as a whole.
struct Span {
    std::size_t begin, end;  // entries
    std::uint32_t* base;     // the block's first value
    std::uint32_t valuesEnd; // past the last value of its entries, from `base`
};

// What one thread keeps while it counts runs of parts.
struct Worker {
    std::vector<std::uint64_t> gathered, postings;
    std::vector<std::uint32_t> digitCounts;
    std::vector<std::uint32_t> repeats; // by rank: values a print held again
    PairTable pairs;
};

// The pair counting of one pass, over parts [first, first + parts): each print's values are first
// laid out part by part (in one counting pass: their order within a part does not matter), then runs
// of consecutive parts, each on a thread of its own, gather every print's values of the run into
// (value, print) postings, sort them, and walk the runs of equal values.
class PassCount {
public:
    PassCount(PassValues& values, std::size_t first, std::size_t end,
              const std::vector<std::uint32_t>& rankOf, std::size_t prints, std::size_t maxHolders)
        : entries_(values.entries()), first_(first), parts_(end - first), count_(entries_.size()), n_(prints),
          maxHolders_(maxHolders), workers_(workerCount()) {
        for (std::size_t i = 0; i < count_; ++i) {
            const PassValues::Entry& e = entries_[i];
            if (spans_.empty() || entries_[i - 1].chunk != e.chunk || spans_.back().valuesEnd != e.offset)
                spans_.push_back({i, i, values.values(e) - e.offset, 0});
            spans_.back().end = i + 1;
            spans_.back().valuesEnd = e.offset + e.count;
        }
        entryRank_.resize(count_);
        for (std::size_t i = 0; i < count_; ++i)
            entryRank_[i] = rankOf[entries_[i].print];
    }

    // Adds the pass's shared values to `shared` and its distinct values to `distinctByRank`.
    void run(PairCounts& shared, std::vector<std::uint32_t>& distinctByRank) {
        layOutByPart();
        std::vector<Worker> work(workers_);
        const std::vector<std::size_t> runs = runStarts();
        forEachIndex(runs.size() - 1, workers_, [&](std::size_t r, std::size_t worker) {
            countRun(work[worker], runs[r], runs[r + 1]);
        });
        std::vector<std::uint32_t>().swap(starts_);
        // A print's distinct values: its values less those it held again.
        for (std::size_t i = 0; i < count_; ++i)
            distinctByRank[entryRank_[i]] += entries_[i].count;
        for (const Worker& w : work)
            for (std::size_t rank = 0; rank < w.repeats.size(); ++rank)
                distinctByRank[rank] -= w.repeats[rank];
        merge(work, shared);
        // The helper threads' buffers go back to the system before the next pass reads: freed, they
        // would stay with the threads' heaps.
        ::malloc_trim(0);
    }

private:
    void layOutByPart();
    void layOutSpan(const Span& span, std::vector<std::uint32_t>& held, std::vector<std::uint32_t>& scratch,
                    std::array<std::size_t, kParts>& inPart);
    std::vector<std::size_t> runStarts() const;
    void countRun(Worker& w, std::size_t runBegin, std::size_t runEnd);
    std::uint64_t* sortRun(Worker& w, std::size_t runBegin, std::size_t runEnd, std::size_t total);
    void walkEqualValues(Worker& w, std::uint64_t* sorted, std::size_t total) const;
    void merge(std::vector<Worker>& work, PairCounts& shared) const;

    std::vector<PassValues::Entry>& entries_;
    const std::size_t first_, parts_, count_, n_, maxHolders_, workers_;
    std::vector<Span> spans_;
    std::vector<std::uint32_t> entryRank_;
    // starts_[part * count_ + i] is where entry i's values of the part begin in its block; they end
    // where the next entry's begin, or the stretch's next part's.
    std::vector<std::uint32_t> starts_;
    std::array<std::size_t, kParts> perPart_{};
};

// Each stretch's values are laid out again part by part, and within a part print by print: the
// walk over a part then reads each stretch's values of the part in one go, where reading each
// print's few values of the part apart would wait for memory at every print.
void PassCount::layOutByPart() {
    starts_.assign(parts_ * count_, 0);
    std::vector<std::vector<std::uint32_t>> scratch(workers_), heldOf(workers_);
    std::vector<std::array<std::size_t, kParts>> inPart(workers_);
    forEachIndex(spans_.size(), workers_, [&](std::size_t s, std::size_t worker) {
        layOutSpan(spans_[s], heldOf[worker], scratch[worker], inPart[worker]);
    });
    for (const auto& held : inPart)
        for (std::size_t part = 0; part < parts_; ++part)
            perPart_[part] += held[part];
}

void PassCount::layOutSpan(const Span& span, std::vector<std::uint32_t>& held, std::vector<std::uint32_t>& to,
                           std::array<std::size_t, kParts>& inPart) {
    // Each entry's values per part, entry by entry; then where they go, part by part.
    held.assign((span.end - span.begin) * parts_, 0);
    for (std::size_t i = span.begin; i < span.end; ++i) {
        const PassValues::Entry& e = entries_[i];
        const std::uint32_t* values = span.base + e.offset;
        std::uint32_t* row = held.data() + (i - span.begin) * parts_;
        for (std::uint32_t k = 0; k < e.count; ++k)
            ++row[partOf(values[k]) - first_];
    }
    const std::uint32_t valuesBegin = entries_[span.begin].offset;
    std::uint32_t at = valuesBegin;
    for (std::size_t part = 0; part < parts_; ++part) {
        const std::uint32_t partBegin = at;
        for (std::size_t i = span.begin; i < span.end; ++i) {
            starts_[part * count_ + i] = at;
            at += std::exchange(held[(i - span.begin) * parts_ + part], at - valuesBegin);
        }
        inPart[part] += at - partBegin;
    }
    to.resize(span.valuesEnd - valuesBegin);
    for (std::size_t i = span.begin; i < span.end; ++i) {
        const PassValues::Entry& e = entries_[i];
        const std::uint32_t* values = span.base + e.offset;
        std::uint32_t* next = held.data() + (i - span.begin) * parts_;
        for (std::uint32_t k = 0; k < e.count; ++k)
            to[next[partOf(values[k]) - first_]++] = values[k];
    }
    std::copy(to.begin(), to.end(), span.base + valuesBegin);
}

// The runs of parts the threads take: a run sorts several small parts at once, up to a size that
// keeps each thread's postings small.
std::vector<std::size_t> PassCount::runStarts() const {
    constexpr std::size_t kRunPostings = std::size_t{1} << 18;
    std::vector<std::size_t> runStart{0};
    for (std::size_t part = 0, held = 0; part < parts_; ++part) {
        if (held > 0 && held + perPart_[part] > kRunPostings) {
            runStart.push_back(part);
            held = 0;
        }
        held += perPart_[part];
    }
    runStart.push_back(parts_);
    return runStart;
}

void PassCount::countRun(Worker& w, std::size_t runBegin, std::size_t runEnd) {
    std::size_t total = 0;
    for (std::size_t part = runBegin; part < runEnd; ++part)
        total += perPart_[part];
    if (total == 0)
        return;
    std::uint64_t* sorted = sortRun(w, runBegin, runEnd, total);
    if (w.repeats.empty())
        w.repeats.assign(n_, 0);
    walkEqualValues(w, sorted, total);
}

// A posting is its value in the upper half and its print's rank in the lower. The postings are
// sorted by value in a few counting passes over a digit of its bits below the run's first part,
// least significant first; the counts of every digit are taken as the postings are gathered.
// Returns the sorted postings, one of the worker's two buffers.
std::uint64_t* PassCount::sortRun(Worker& w, std::size_t runBegin, std::size_t runEnd, std::size_t total) {
    const std::uint64_t base = static_cast<std::uint64_t>(first_ + runBegin) << (64 - kPartBits);
    const unsigned bits = 32 - kPartBits + static_cast<unsigned>(std::bit_width(runEnd - runBegin - 1));
    constexpr unsigned kMaxDigitBits = 12;
    const unsigned passes = (bits + kMaxDigitBits - 1) / kMaxDigitBits;
    const unsigned digitBits = (bits + passes - 1) / passes;
    const std::size_t digits = std::size_t{1} << digitBits;
    const std::uint64_t digitMask = digits - 1;
    std::vector<std::uint32_t>& counts = w.digitCounts;
    counts.assign(passes * digits, 0);
    w.gathered.resize(total);
    w.postings.resize(total);
    std::uint64_t* gathered = w.gathered.data();
    std::size_t at = 0;
    for (std::size_t part = runBegin; part < runEnd; ++part) {
        const std::uint32_t* row = starts_.data() + part * count_;
        for (const Span& span : spans_) {
            const std::uint32_t spanEnd =
                part + 1 < parts_ ? starts_[(part + 1) * count_ + span.begin] : span.valuesEnd;
            for (std::size_t i = span.begin; i < span.end; ++i) {
                const std::uint64_t rank = entryRank_[i];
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
    std::uint64_t* in = gathered;
    std::uint64_t* out = w.postings.data();
    for (unsigned pass = 0; pass < passes; ++pass) {
        std::uint32_t* next = counts.data() + pass * digits;
        for (std::uint32_t d = 0, sum = 0; d < digits; ++d)
            sum += std::exchange(next[d], sum);
        const unsigned shift = 32 + pass * digitBits;
        for (std::size_t x = 0; x < total; ++x)
            out[next[((in[x] - base) >> shift) & digitMask]++] = in[x];
        std::swap(in, out);
    }
    return in;
}

// Counts a pair for every value two prints hold, from the postings sorted by value.
void PassCount::walkEqualValues(Worker& w, std::uint64_t* sorted, std::size_t total) const {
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
        if (holders >= 2 && holders <= maxHolders_)
            for (std::size_t x = run; x < holdersEnd; ++x)
                for (std::size_t y = x + 1; y < holdersEnd; ++y) // ranks ascend
                    w.pairs.add((sorted[x] & 0xFFFFFFFFu) * n_ + (sorted[y] & 0xFFFFFFFFu));
        run = runEnd - 1;
    }
}

// Each thread's counts sorted on a thread, then merged pairwise with each other and the counts of
// the passes before, two lists at a time on each thread.
void PassCount::merge(std::vector<Worker>& work, PairCounts& shared) const {
    std::vector<PairCounts> lists(work.size());
    forEachIndex(work.size(), workers_, [&](std::size_t k, std::size_t) {
        work[k].pairs.appendTo(lists[k]);
        work[k] = Worker();
        std::sort(lists[k].begin(), lists[k].end());
    });
    lists.push_back(std::move(shared));
    while (lists.size() > 1) {
        std::vector<PairCounts> merged((lists.size() + 1) / 2);
        forEachIndex(merged.size(), workers_, [&](std::size_t k, std::size_t) {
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
}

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

// The passes over the slices, from the first read to the last pass's counts.
class SlicedCount {
public:
    SlicedCount(const PrintPairCounter::PrintSlicePass& pass, std::size_t slices, std::size_t expectedPrints,
                const PrintPairCounter::Limits& limits)
        : pass_(pass), limits_(limits), slices_(std::max<std::size_t>(slices, 1)),
          valuesPerPass_(std::max<std::size_t>(limits.valuesPerPass, 1)),
          sliceValues_(std::max<std::size_t>(valuesPerPass_ / slices_.size(), 1)),
          slicePrints_(static_cast<double>(expectedPrints) / static_cast<double>(slices_.size())) {}

    PrintPairCounter::Counts run();

private:
    template <class Read> void readSlices(const Read& read);
    void readFirst(SliceRead& slice, std::span<const std::uint8_t> runs);
    void joinFirstPass();
    void rank();
    void readPass(std::size_t first, std::size_t end);
    void count(std::size_t first, std::size_t end);

    const PrintPairCounter::PrintSlicePass& pass_;
    const PrintPairCounter::Limits limits_;
    std::vector<SliceRead> slices_;
    const std::size_t valuesPerPass_, sliceValues_;
    const double slicePrints_;
    std::atomic<bool> failed_{false};
    std::atomic<std::size_t> sharedEnd_{kParts};
    std::vector<Print> prints_;
    std::vector<std::uint32_t> byRank_, rankOf_, distinctByRank_;
    std::array<std::size_t, kParts> perPart_{};
    PassValues values_;
    PairCounts shared_;
};

// Runs read(slice) for every slice, each on a thread of its own, and throws the first error once
// all have ended.
template <class Read> void SlicedCount::readSlices(const Read& read) {
    std::exception_ptr error;
    std::mutex errorMutex;
    forEachIndex(slices_.size(), slices_.size(), [&](std::size_t s, std::size_t) {
        try {
            read(slices_[s], s);
        } catch (const Abandoned&) {
        } catch (...) {
            std::lock_guard lock(errorMutex);
            if (!error)
                error = std::current_exception();
            failed_ = true;
        }
    });
    if (error)
        std::rethrow_exception(error);
}

// The first pass keeps the values of the parts below its end, as many as fit: when they outgrow the
// pass, the upper parts are dropped for a later pass. Each slice holds its share of the pass's
// values and of the prints expected; the lowest end any slice keeps holds for all.
void SlicedCount::readFirst(SliceRead& slice, std::span<const std::uint8_t> runs) {
    if (const std::size_t shared = sharedEnd_.load(std::memory_order_relaxed); shared < slice.end) {
        slice.end = shared;
        slice.values.keepBelow(slice.end);
    }
    slice.values.add(static_cast<std::uint32_t>(slice.prints.size() - 1), runs, 0, slice.end, &slice.perPart);
    if (slice.values.size() <= sliceValues_ || slice.end == 1)
        return;
    // What the kept parts will hold at the end, judged by the prints read so far.
    const double scale = std::max(1.0, slicePrints_ / static_cast<double>(slice.printOfRow.size()));
    std::size_t keep = 1;
    double projected = static_cast<double>(slice.perPart[0]) * scale;
    while (keep < slice.end &&
           projected + static_cast<double>(slice.perPart[keep]) * scale <= static_cast<double>(sliceValues_))
        projected += static_cast<double>(slice.perPart[keep++]) * scale;
    if (keep < slice.end) {
        slice.end = keep;
        slice.values.keepBelow(slice.end);
        for (std::size_t shared = sharedEnd_.load();
             keep < shared && !sharedEnd_.compare_exchange_weak(shared, keep);) {
        }
    }
}

// The slices' prints join in slice order; their values keep only the parts every slice kept.
void SlicedCount::joinFirstPass() {
    const std::size_t end = sharedEnd_.load();
    for (SliceRead& slice : slices_) {
        if (slice.end > end)
            slice.values.keepBelow(end);
        slice.base = static_cast<std::uint32_t>(prints_.size());
        for (Print& p : slice.prints)
            prints_.push_back(std::move(p));
        std::vector<Print>().swap(slice.prints);
        for (std::size_t part = 0; part < kParts; ++part)
            perPart_[part] += slice.perPart[part];
        // The values join without a copy: their blocks change hands.
        values_.absorb(slice.values, slice.base);
    }
}

// The prints by rank: the order of the ids' bytes is that of their text (upper-case hex digits at
// fixed places).
void SlicedCount::rank() {
    const std::size_t n = prints_.size();
    byRank_.resize(n);
    std::iota(byRank_.begin(), byRank_.end(), 0u);
    std::sort(byRank_.begin(), byRank_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return prints_[a].id < prints_[b].id; });
    rankOf_.resize(n);
    for (std::uint32_t r = 0; r < n; ++r) {
        // A track handed over twice would match itself: the slices did not read one library.
        if (r > 0 && prints_[byRank_[r]].id == prints_[byRank_[r - 1]].id)
            throw std::runtime_error(kPrintsChanged);
        rankOf_[byRank_[r]] = r;
    }
    distinctByRank_.assign(n, 0);
}

// A later pass: every slice hands over the prints it handed over first, in the same order.
void SlicedCount::readPass(std::size_t first, std::size_t end) {
    // The blocks of the last pass go back to the slices, to be filled again.
    values_.shareSpares(slices_.size(), [&](std::size_t s) -> PassValues& { return slices_[s].values; });
    readSlices([&](SliceRead& slice, std::size_t s) {
        std::size_t row = 0;
        pass_(s, [&](const KestruneSupport::UUID& id, double, std::span<const std::uint8_t> runs) {
            if (failed_.load(std::memory_order_relaxed))
                throw Abandoned{};
            if (row >= slice.printOfRow.size())
                throw std::runtime_error(kPrintsChanged);
            const std::int64_t print = slice.printOfRow[row++];
            if (print < 0)
                return;
            if (prints_[slice.base + static_cast<std::size_t>(print)].id != id)
                throw std::runtime_error(kPrintsChanged);
            slice.values.add(static_cast<std::uint32_t>(print), runs, first, end, nullptr);
        });
        if (row != slice.printOfRow.size())
            throw std::runtime_error(kPrintsChanged);
    });
    for (SliceRead& slice : slices_)
        values_.absorb(slice.values, slice.base);
}

void SlicedCount::count(std::size_t first, std::size_t end) {
    PassCount(values_, first, end, rankOf_, prints_.size(), limits_.maxHolders).run(shared_, distinctByRank_);
    values_.clear();
}

PrintPairCounter::Counts SlicedCount::run() {
    readSlices([&](SliceRead& slice, std::size_t s) {
        pass_(s, [&](const KestruneSupport::UUID& id, double seconds, std::span<const std::uint8_t> runs) {
            if (failed_.load(std::memory_order_relaxed))
                throw Abandoned{};
            if (!holdsDistinct(runs, limits_.minDistinct)) {
                slice.printOfRow.push_back(-1);
                return;
            }
            slice.printOfRow.push_back(static_cast<std::int64_t>(slice.prints.size()));
            slice.prints.push_back({id, seconds, firstRunValue(runs), 0});
            readFirst(slice, runs);
        });
    });
    joinFirstPass();
    rank();
    std::size_t end = sharedEnd_.load();
    count(0, end);
    std::size_t left =
        std::accumulate(perPart_.begin() + static_cast<std::ptrdiff_t>(end), perPart_.end(), std::size_t{0});
    for (std::size_t first = end; first < kParts; first = end) {
        // The parts left are shared out evenly among as few passes as they need: a pass takes parts
        // until it holds its share (one part at least), and never more than a pass may hold.
        const std::size_t passesLeft = std::max<std::size_t>(1, (left + valuesPerPass_ - 1) / valuesPerPass_);
        const std::size_t share = (left + passesLeft - 1) / passesLeft;
        std::size_t total = perPart_[first];
        end = first + 1;
        while (end < kParts && total < share && total + perPart_[end] <= valuesPerPass_)
            total += perPart_[end++];
        left -= total;
        if (total == 0)
            continue;
        readPass(first, end);
        count(first, end);
    }
    PrintPairCounter::Counts counts;
    counts.prints.reserve(prints_.size());
    for (std::uint32_t r = 0; r < byRank_.size(); ++r) {
        counts.prints.push_back(std::move(prints_[byRank_[r]]));
        counts.prints.back().distinct = distinctByRank_[r];
    }
    counts.shared = std::move(shared_);
    return counts;
}

} // namespace

PrintPairCounter::Counts PrintPairCounter::count(const PrintSlicePass& pass, std::size_t slices,
                                                 std::size_t expectedPrints, const Limits& limits) {
    return SlicedCount(pass, slices, expectedPrints, limits).run();
}

std::size_t PrintPairCounter::threadCount() {
    return workerCount();
}

} // namespace KestruneCore
