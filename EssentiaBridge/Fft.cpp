#include "EssentiaBridge/Fft.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>

namespace EssentiaBridge {

namespace {

std::mutex& plannerLock() {
    static std::mutex m;
    return m;
}

} // namespace

RealFft::RealFft(int n) : n_(n) {
    FftwBuffer<float> in(n);
    FftwBuffer<fftwf_complex> out(n / 2 + 1);
    forward_ = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
    inverse_ = fftwf_plan_dft_c2r_1d(n, out.data(), in.data(), FFTW_ESTIMATE);
    if (!forward_ || !inverse_)
        throw std::runtime_error("FFT plan could not be made");
}

const RealFft& RealFft::ofSize(int n) {
    std::lock_guard lock(plannerLock());
    // Other parts of the program make FFTW plans under their own locks; from here on FFTW serialises
    // every planner call itself.
    static const bool plannerShared = (fftwf_make_planner_thread_safe(), true);
    (void)plannerShared;
    // Plans live for the life of the process; nothing frees them while another thread may run one.
    static auto* plans = new std::map<int, std::unique_ptr<RealFft>>();
    auto& slot = (*plans)[n];
    if (!slot)
        slot.reset(new RealFft(n));
    return *slot;
}

void hannWindow(std::span<float> w) {
    const double n = static_cast<double>(w.size());
    for (std::size_t i = 0; i < w.size(); ++i)
        w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n));
}

void blackmanHarrisWindow(std::span<float> w) {
    const double n = static_cast<double>(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / n;
        w[i] = static_cast<float>(0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) -
                                  0.01168 * std::cos(3 * x));
    }
}

} // namespace EssentiaBridge
