/*
 * Serves waveforms from a finished map and a map of running computations, both guarded by one
 * mutex. A load looks in the first, then joins a run in the second, and otherwise registers a
 * promise and computes on its own thread with the mutex released. The token given at registration
 * tells that run later whether the pending entry is still its own.
 */
#include "KestruneCore/Services/Analysis/WaveformCache.h"

namespace KestruneCore {

WaveformCache::WaveformCache(Compute compute) : compute_(std::move(compute)) {}

WaveformCache& WaveformCache::shared() {
    // Never destroyed: a waveform still being computed on a pool thread when the program ends
    // must not find its cache gone.
    static auto* cache = new WaveformCache;
    return *cache;
}

std::optional<WaveformData> WaveformCache::load(const std::filesystem::path& file, int targetPointCount) {
    const std::string key = file.native();
    std::promise<std::optional<WaveformData>> promise;
    std::uint64_t token = 0;
    {
        std::unique_lock lock(mutex_);
        // A cached waveform with too few points counts as a miss: with 4000 points kept and 16000
        // asked for, the file is computed again and a complete result replaces the old entry.
        if (auto it = cache_.find(key);
            it != cache_.end() && static_cast<std::int64_t>(it->second.points.size()) >= targetPointCount)
            return it->second;
        if (auto it = pending_.find(key); it != pending_.end()) {
            ++it->second.waiting;
            // Copied under the lock because the entry may be erased before the wait ends; the
            // shared future keeps the result reachable without it.
            auto shared = it->second.result;
            lock.unlock();
            return shared.get();
        }
        token = ++nextToken_;
        pending_[key] = Pending{promise.get_future().share(), token};
    }

    WaveformComputation computed;
    try {
        computed = compute_(file, targetPointCount);
    } catch (...) {
        // Waiting callers get the failure as "no waveform"; the next request tries again.
        {
            std::lock_guard lock(mutex_);
            // After an invalidation a newer load may have registered under the same key, so
            // erasing by key alone would drop that load's entry.
            if (auto it = pending_.find(key); it != pending_.end() && it->second.token == token)
                pending_.erase(it);
        }
        promise.set_value(std::nullopt);
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(key);
        // Not found, or another token: invalidated while it ran.
        const bool current = it != pending_.end() && it->second.token == token;
        if (current)
            pending_.erase(it);
        if (current && computed.data && computed.complete)
            cache_[key] = *computed.data;
    }
    // Set after the maps are updated and outside the lock, so woken callers find the cache settled
    // and the mutex not held here.
    promise.set_value(computed.data);
    return computed.data;
}

void WaveformCache::invalidate(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    cache_.erase(file.native());
    pending_.erase(file.native());
}

int WaveformCache::waitingCallers(const std::filesystem::path& file) const {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(file.native());
    return it == pending_.end() ? 0 : it->second.waiting;
}

bool WaveformCache::isCached(const std::filesystem::path& file) const {
    std::lock_guard lock(mutex_);
    return cache_.count(file.native()) != 0;
}

} // namespace KestruneCore
