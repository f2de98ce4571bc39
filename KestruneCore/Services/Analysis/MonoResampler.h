#pragma once

#include <memory>
#include <span>
#include <vector>

struct SwrContext;

namespace KestruneCore {

// Mono float at one rate into mono float at another, streamed: the decoder brings every file's mix to
// the analysers' rate through one of these, and the scan benchmark times it apart from the decode.
class MonoResampler {
public:
    // Throws std::runtime_error when FFmpeg's resampler refuses the rates.
    MonoResampler(int inRate, double outRate);
    ~MonoResampler();
    MonoResampler(const MonoResampler&) = delete;
    MonoResampler& operator=(const MonoResampler&) = delete;

    // False when the rates are the same and push only copies.
    bool resamples() const { return swr_ != nullptr; }

    // Appends the converted samples; `in` may be empty to flush the tail.
    void push(std::span<const float> in, std::vector<float>& out);

private:
    struct SwrFreer {
        void operator()(SwrContext* s) const;
    };
    int outRate_ = 0;
    std::unique_ptr<SwrContext, SwrFreer> swr_;
};

} // namespace KestruneCore
