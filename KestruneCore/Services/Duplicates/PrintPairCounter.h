#pragma once

#include "KestruneCore/Services/Duplicates/PairTable.h"
#include "KestruneSupport/UUID.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace KestruneCore {

// Counts, for every pair of acoustic fingerprints, the distinct hash values they share: the engine
// under the duplicate grouping. The prints are read in their stored run-length form (HashRLE), in
// slices at once, and in as many passes over them as the values need: each pass keeps the values of
// one range of the hash space, so that no pass holds a decoded copy of every print. The pairs are
// counted on several threads.
class PrintPairCounter {
public:
    // One print as a pass hands it over: its track, its duration in seconds and its hashes in their
    // stored form, valid during the call.
    using PrintEach =
        std::function<void(const KestruneSupport::UUID&, double, std::span<const std::uint8_t>)>;
    // One pass over one slice of the prints: calls its argument once per print of slice `slice`, the
    // same prints in the same order every time it runs; every print lies in one slice only.
    // Different slices are read at once, on threads of their own.
    using PrintSlicePass = std::function<void(std::size_t slice, const PrintEach&)>;

    struct Limits {
        // The values one pass holds at most (the first pass is sized by the prints expected).
        std::size_t valuesPerPass;
        // A print with fewer distinct values takes no part.
        std::size_t minDistinct;
        // A value held by more prints than this counts for no pair.
        std::size_t maxHolders;
    };

    struct Print {
        KestruneSupport::UUID id;
        double seconds = 0;
        std::uint32_t firstHash = 0; // of the first run that holds one
        std::uint32_t distinct = 0;  // its distinct values

        bool operator==(const Print&) const = default;
    };

    struct Counts {
        // Every print that takes part, ascending by id (whose byte order is that of its text).
        std::vector<Print> prints;
        // The pairs sharing at least one counted value, keyed by their places in `prints`
        // (lower * prints.size() + higher), ascending.
        PairCounts shared;
    };

    // Reads the `slices` slices of `pass` (`expectedPrints`, the number of prints the caller
    // expects, sizes the first pass). A track handed over twice fails the count, as does a slice
    // that hands over other prints in a later pass: both throw std::runtime_error. An error thrown
    // by a slice's read stops the others and reaches the caller.
    static Counts count(const PrintSlicePass& pass, std::size_t slices, std::size_t expectedPrints,
                        const Limits& limits);

    // The threads the counting works on: the slices a caller's prints are best read in.
    static std::size_t threadCount();

    PrintPairCounter() = delete;
};

} // namespace KestruneCore
