/*
 * Streams mono float samples from one rate to another through libswresample. The constructor
 * rounds the output rate to whole hertz and builds a context only when the rates differ; push then
 * takes either the copy path or the conversion path by testing that context. The context holds
 * delayed samples between calls, so chunks must come in stream order, with an empty push at the
 * end to drain it.
 */
#include "KestruneCore/Services/Analysis/MonoResampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace KestruneCore {

void MonoResampler::SwrFreer::operator()(SwrContext* s) const {
    swr_free(&s);
}

MonoResampler::MonoResampler(int inRate, double outRate) {
    outRate_ = static_cast<int>(std::lround(outRate));
    if (inRate == outRate_)
        return;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, outRate_, &mono, AV_SAMPLE_FMT_FLT, inRate, 0,
                            nullptr) < 0 ||
        raw == nullptr)
        throw std::runtime_error("resampler");
    // Owned before swr_init, so the throw below still frees the context.
    swr_.reset(raw);
    if (swr_init(swr_.get()) < 0)
        throw std::runtime_error("resampler");
}

MonoResampler::~MonoResampler() = default;

void MonoResampler::push(std::span<const float> in, std::vector<float>& out) {
    if (!swr_) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    const int inCount = static_cast<int>(in.size());
    // The estimate is an upper bound that counts samples already buffered inside the context.
    const int capacity = swr_get_out_samples(swr_.get(), inCount) + 16;
    const std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>(capacity));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + base);
    const auto* src = reinterpret_cast<const std::uint8_t*>(in.data());
    const int got = swr_convert(swr_.get(), &dst, capacity, in.empty() ? nullptr : &src, inCount);
    // Drops the unused room; a negative error code counts as zero, leaving out at its earlier
    // length.
    out.resize(base + static_cast<std::size_t>(std::max(got, 0)));
}

} // namespace KestruneCore
