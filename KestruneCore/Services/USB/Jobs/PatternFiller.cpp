#include "KestruneCore/Services/USB/Jobs/PatternFiller.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// Each pattern digest hashes one 8-byte message, a single padded block; going through EVP
// costs five times the compression itself. With the CPU's SHA extensions the block is hashed
// directly (the tests hold it against OpenSSL's digest).
constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

bool cpuHasSHAExtensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3))
        return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}

// Hashes `Lanes` consecutive counters (32 apart) side by side: one block's rounds form a
// long dependency chain, and interleaving independent blocks keeps the SHA unit busy.
template <int Lanes>
__attribute__((target("sha,sse4.1,ssse3"))) void digestWithSHAExtensions(std::uint64_t counter,
                                                                         std::uint8_t* out) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The initial hash value, arranged as the instructions want it (ABEF, CDGH).
    const __m128i abef0 = _mm_set_epi32(0x6a09e667, 0xbb67ae85, 0x510e527f, 0x9b05688c);
    const __m128i cdgh0 = _mm_set_epi32(0x3c6ef372, 0xa54ff53a, 0x1f83d9ab, 0x5be0cd19);
    __m128i state0[Lanes], state1[Lanes], w[Lanes][4];
    for (int n = 0; n < Lanes; ++n) {
        // The padded block of an 8-byte message: the counter little-endian, 0x80, zeros and
        // the length in bits (64); as big-endian words only the first two depend on the counter.
        const std::uint64_t c = counter + 32u * static_cast<unsigned>(n);
        w[n][0] = _mm_set_epi32(0, static_cast<int>(0x80000000u),
                                static_cast<int>(__builtin_bswap32(static_cast<std::uint32_t>(c >> 32))),
                                static_cast<int>(__builtin_bswap32(static_cast<std::uint32_t>(c))));
        w[n][1] = _mm_setzero_si128();
        w[n][2] = _mm_setzero_si128();
        w[n][3] = _mm_set_epi32(64, 0, 0, 0);
        state0[n] = abef0;
        state1[n] = cdgh0;
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * g));
#pragma GCC unroll 4
        for (int n = 0; n < Lanes; ++n) {
            __m128i message = _mm_add_epi32(w[n][g % 4], k);
            state1[n] = _mm_sha256rnds2_epu32(state1[n], state0[n], message);
            if (g >= 3 && g <= 14) {
                const __m128i shifted = _mm_alignr_epi8(w[n][g % 4], w[n][(g + 3) % 4], 4);
                w[n][(g + 1) % 4] =
                    _mm_sha256msg2_epu32(_mm_add_epi32(w[n][(g + 1) % 4], shifted), w[n][g % 4]);
            }
            message = _mm_shuffle_epi32(message, 0x0E);
            state0[n] = _mm_sha256rnds2_epu32(state0[n], state1[n], message);
            if (g >= 1 && g <= 12)
                w[n][(g + 3) % 4] = _mm_sha256msg1_epu32(w[n][(g + 3) % 4], w[n][g % 4]);
        }
    }
    for (int n = 0; n < Lanes; ++n) {
        // Back from ABEF/CDGH to A…H, each word big-endian.
        const __m128i feba = _mm_shuffle_epi32(_mm_add_epi32(state0[n], abef0), 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(_mm_add_epi32(state1[n], cdgh0), 0xB1);
        const __m128i dcba = _mm_blend_epi16(feba, dchg, 0xF0);
        const __m128i hgfe = _mm_alignr_epi8(dchg, feba, 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * n), _mm_shuffle_epi8(dcba, byteSwap));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * n + 16), _mm_shuffle_epi8(hgfe, byteSwap));
    }
}

const bool kUseSHAExtensions = cpuHasSHAExtensions();
#endif

// Fills `out`, whose first byte lies at `position` bytes into the block at `offset`;
// `position` is a multiple of 32.
void fillFrom(std::int64_t offset, std::size_t position, std::span<std::uint8_t> out) {
#if defined(__x86_64__)
    if (kUseSHAExtensions) {
        constexpr int kLanes = 4;
        std::uint64_t counter = static_cast<std::uint64_t>(offset) + position;
        std::uint8_t tail[kDigestBytes * kLanes];
        std::size_t i = 0;
        for (; i + kDigestBytes * kLanes <= out.size();
             i += kDigestBytes * kLanes, counter += kDigestBytes * kLanes)
            digestWithSHAExtensions<kLanes>(counter, out.data() + i);
        for (; i < out.size(); i += kDigestBytes, counter += kDigestBytes) {
            digestWithSHAExtensions<1>(counter, tail);
            std::memcpy(out.data() + i, tail, std::min(kDigestBytes, out.size() - i));
        }
        return;
    }
#endif
    threadDigester().fill(offset, position, out);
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
    fillFrom(offset, 0, out);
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
        fillFrom(offset, begin, out.subspan(begin, end - begin));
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
                fillFrom(offset, begin, out.subspan(begin, end - begin));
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
