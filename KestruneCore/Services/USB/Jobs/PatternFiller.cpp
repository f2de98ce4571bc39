#include "KestruneCore/Services/USB/Jobs/PatternFiller.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace KestruneCore {

namespace {

constexpr std::size_t kDigestBytes = 32;
// Below this a block is not worth waking the other threads for.
constexpr std::size_t kParallelThreshold = 256 * 1024;

// A SHA-256 context initialised once and copied for every 8-byte message, which saves the
// algorithm lookup and set-up that dominate such short inputs.
class Digester {
public:
    Digester()
        : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), base_(EVP_MD_CTX_new()), ctx_(EVP_MD_CTX_new()) {
        if (!md_ || !base_ || !ctx_ || EVP_DigestInit_ex(base_, md_, nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    ~Digester() {
        EVP_MD_CTX_free(ctx_);
        EVP_MD_CTX_free(base_);
        EVP_MD_free(md_);
    }
    Digester(const Digester&) = delete;
    Digester& operator=(const Digester&) = delete;

    void digest(std::uint64_t counter, std::uint8_t* out) {
        std::uint8_t le[8];
        for (int i = 0; i < 8; ++i)
            le[i] = static_cast<std::uint8_t>(counter >> (8 * i));
        unsigned int length = 0;
        if (EVP_MD_CTX_copy_ex(ctx_, base_) != 1 || EVP_DigestUpdate(ctx_, le, sizeof le) != 1 ||
            EVP_DigestFinal_ex(ctx_, out, &length) != 1)
            throw std::runtime_error("SHA-256 failed");
    }

    // Fills `out`, whose first byte lies at `position` bytes into the block at `offset`;
    // `position` is a multiple of 32.
    void fill(std::int64_t offset, std::size_t position, std::span<std::uint8_t> out) {
        std::uint64_t counter = static_cast<std::uint64_t>(offset) + position;
        std::uint8_t tail[kDigestBytes];
        std::size_t i = 0;
        for (; i + kDigestBytes <= out.size(); i += kDigestBytes, counter += kDigestBytes)
            digest(counter, out.data() + i);
        if (i < out.size()) {
            digest(counter, tail);
            std::memcpy(out.data() + i, tail, out.size() - i);
        }
    }

private:
    EVP_MD* md_;
    EVP_MD_CTX* base_;
    EVP_MD_CTX* ctx_;
};

Digester& threadDigester() {
    thread_local Digester digester;
    return digester;
}

// The slice of `size` bytes that thread `index` of `count` makes, in whole digests.
std::pair<std::size_t, std::size_t> slice(std::size_t size, unsigned index, unsigned count) {
    const std::size_t digests = (size + kDigestBytes - 1) / kDigestBytes;
    const std::size_t per = (digests + count - 1) / count;
    const std::size_t begin = std::min(size, index * per * kDigestBytes);
    const std::size_t end = std::min(size, (index + 1) * per * kDigestBytes);
    return {begin, end};
}

} // namespace

unsigned PatternFiller::defaultThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

void PatternFiller::fillSerial(std::int64_t offset, std::span<std::uint8_t> out) {
    threadDigester().fill(offset, 0, out);
}

PatternFiller::PatternFiller(unsigned threads) : count_(std::max(threads, 1u)) {
    for (unsigned i = 1; i < count_; ++i)
        threads_.emplace_back([this, i](std::stop_token stop) { work(stop, i); });
}

PatternFiller::~PatternFiller() {
    for (auto& t : threads_)
        t.request_stop();
    start_.notify_all();
    threads_.clear();
}

void PatternFiller::fill(std::int64_t offset, std::span<std::uint8_t> out) {
    if (threads_.empty() || out.size() < kParallelThreshold) {
        fillSerial(offset, out);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        offset_ = offset;
        out_ = out;
        pending_ = count_ - 1;
        workerFailed_ = false;
        ++generation_;
    }
    start_.notify_all();
    const auto [begin, end] = slice(out.size(), 0, count_);
    std::exception_ptr failure;
    try {
        threadDigester().fill(offset, begin, out.subspan(begin, end - begin));
    } catch (...) {
        failure = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    if (failure)
        std::rethrow_exception(failure);
    if (workerFailed_)
        throw std::runtime_error("SHA-256 failed");
}

void PatternFiller::work(std::stop_token stop, unsigned index) {
    std::uint64_t seen = 0;
    for (;;) {
        std::int64_t offset = 0;
        std::span<std::uint8_t> out;
        {
            std::unique_lock lock(mutex_);
            if (!start_.wait(lock, stop, [&] { return generation_ != seen; }))
                return;
            seen = generation_;
            offset = offset_;
            out = out_;
        }
        const auto [begin, end] = slice(out.size(), index, count_);
        bool failed = false;
        try {
            if (end > begin)
                threadDigester().fill(offset, begin, out.subspan(begin, end - begin));
        } catch (...) {
            failed = true; // reported by the caller's fill
        }
        {
            std::lock_guard lock(mutex_);
            workerFailed_ = workerFailed_ || failed;
            --pending_;
        }
        done_.notify_one();
    }
}

} // namespace KestruneCore
