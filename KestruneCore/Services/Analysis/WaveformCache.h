#pragma once

#include "KestruneCore/Services/Analysis/WaveformData.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>

namespace KestruneCore {

// Computes each file's waveform once and keeps it for the life of the process. Requests for a
// file whose computation runs share it; files compute in parallel on their callers' threads.
//
// A waveform that a read error cut short is returned but not kept, so the next request reads
// the file again; an invalidation wins over a computation still running (its result reaches
// the callers that wait for it, and is not kept).
class WaveformCache {
public:
    using Compute = std::function<WaveformComputation(const std::filesystem::path&, int)>;

    explicit WaveformCache(Compute compute = &WaveformData::compute);

    static WaveformCache& shared();

    // Blocks until the waveform is there; call it off the user-interface thread. A cached
    // waveform with at least targetPointCount points is returned as it is; a computation under
    // way for the file is awaited whatever its point count.
    std::optional<WaveformData> load(const std::filesystem::path& file, int targetPointCount = 16000);
    void invalidate(const std::filesystem::path& file);

    bool isCached(const std::filesystem::path& file) const;
    // Callers waiting for the file's running computation (besides the one that started it).
    int waitingCallers(const std::filesystem::path& file) const;

private:
    struct Pending {
        std::shared_future<std::optional<WaveformData>> result;
        std::uint64_t token = 0;
        int waiting = 0;
    };

    Compute compute_;
    mutable std::mutex mutex_;
    // Paths are bytes: two spellings of a name are two files.
    std::map<std::string, WaveformData> cache_;
    std::map<std::string, Pending> pending_;
    std::uint64_t nextToken_ = 0;
};

} // namespace KestruneCore
