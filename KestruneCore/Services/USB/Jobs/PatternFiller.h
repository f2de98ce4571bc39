#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace KestruneCore {

// The health check's test bytes: bytes 32k … 32k+31 of a block at nominal drive offset O are
// SHA-256 of the 8-byte little-endian encoding of O + 32k (wrapping). They depend only on
// the offset, so any block can be made again for the comparison without keeping it.
// One SHA-256 per 32 bytes is slower than a stick can take them on one core, so `fill`
// spreads large blocks over a few threads of its own.
class PatternFiller {
public:
    explicit PatternFiller(unsigned threads = defaultThreads());
    ~PatternFiller();
    PatternFiller(const PatternFiller&) = delete;
    PatternFiller& operator=(const PatternFiller&) = delete;

    void fill(std::int64_t offset, std::span<std::uint8_t> out);

    // Single-threaded; the same bytes as `fill`.
    static void fillSerial(std::int64_t offset, std::span<std::uint8_t> out);
    static unsigned defaultThreads();

private:
    void work(std::stop_token stop, unsigned index);

    std::mutex mutex_;
    std::condition_variable_any start_;
    std::condition_variable done_;
    std::uint64_t generation_ = 0;
    unsigned pending_ = 0;
    bool workerFailed_ = false;
    unsigned count_; // threads taking part in a fill, the caller's included
    std::int64_t offset_ = 0;
    std::span<std::uint8_t> out_;
    std::vector<std::jthread> threads_;
};

} // namespace KestruneCore
