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

// The plans FFTW's patient planner chose on an AVX machine for the sizes the tempo and key analysers
// run most (the last two lines: the complex 2048-point transform that takes the tempo's frame pairs): the
// estimating planner's pick for 2048 points takes a third longer. Kept as text rather than measured at
// start-up, so that every run (and every test) does the very same arithmetic; where this FFTW build or
// processor cannot use them, the estimating planner decides as before.
constexpr const char* kPlannedWisdom =
    "(fftw-3.3.10 fftwf_wisdom #x9e7d4dee #xdb14fed1 #x34bf76a4 #xeb6e8fdf\n"
    "  (fftwf_codelet_r2cb_2 2 #x10048 #x10048 #x0 #x6ca4f32d #x29172dca #x83ff648b #xa2fc9877)\n"
    "  (fftwf_codelet_hc2cbdft_2 0 #x10048 #x10048 #x0 #x33b55dab #xe700b258 #x1523ad42 #x1ea71b18)\n"
    "  (fftwf_codelet_r2cf_16 2 #x11048 #x11048 #x0 #x47d0a12e #xc910d204 #x3dc4a7f4 #x4c581c0f)\n"
    "  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x3d3fc101 #x304dfb91 #x50844c77 #xf91c631a)\n"
    "  (fftwf_codelet_hc2cfdftv_8_sse2 0 #x11048 #x11048 #x0 #xc447d79d #x3bb36c12 #x2e7c8386 #xc241521c)\n"
    "  (fftwf_codelet_n2fv_64_avx 0 #x11048 #x11048 #x0 #x287a5212 #x9c627490 #xa9e4b096 #x3f08a900)\n"
    "  (fftwf_codelet_n2fv_64_avx 0 #x11048 #x11048 #x0 #xdae94766 #xa548e347 #x8a9a261b #xff2066cd)\n"
    "  (fftwf_codelet_r2cfII_8 2 #x11048 #x11048 #x0 #x68609657 #xbc9ec93a #x11b42de9 #xb606cbdd)\n"
    "  (fftwf_codelet_r2cf_8 2 #x11048 #x11048 #x0 #xa8e723ad #x5577b756 #x19ace181 #xf0b6f4b2)\n"
    "  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x1d5f8951 #x83ff8a7f #x97795bcc #x27178c7e)\n"
    "  (fftwf_codelet_t2bv_32_avx 0 #x10048 #x10048 #x0 #x71b35416 #x033191ee #x08427f48 #x060813e0)\n"
    "  (fftwf_codelet_t2fv_8_avx 0 #x11048 #x11048 #x0 #x80a102c8 #x332f47bc #x10cdb888 #xb57ff6f6)\n"
    "  (fftwf_codelet_r2cbIII_2 2 #x10048 #x10048 #x0 #x01a5171a #xacba19d0 #xc2d82daa #x54b1dcc3)\n"
    "  (fftwf_codelet_n2fv_64_avx 0 #x11048 #x11048 #x0 #x60f7dd6b #xe5962c71 #x960dc0f4 #x2fbec2ab)\n"
    "  (fftwf_codelet_r2cf_8 2 #x11048 #x11048 #x0 #xba38f62e #x4946eacc #xea4ed48e #xfce17397)\n"
    "  (fftwf_codelet_r2cfII_16 2 #x11048 #x11048 #x0 #xe7fc0162 #x17132a32 #x3dd3993f #xb8e0890f)\n"
    "  (fftwf_codelet_n2bv_16_avx 0 #x10048 #x10048 #x0 #x69e4a0f4 #xcf656847 #xcf0aef22 #x2ee44d7c)\n"
    "  (fftwf_codelet_hc2cfdftv_8_sse2 0 #x11048 #x11048 #x0 #x42ead677 #x86451fba #xaefc212f #xfe3ad2af)\n"
    "  (fftwf_codelet_r2cfII_8 2 #x11048 #x11048 #x0 #x9b71d905 #x7d7faf81 #x09c45860 #x2a522386)\n"
    "  (fftwf_codelet_t2fv_4_avx 0 #x11048 #x11048 #x0 #xb0bde699 #x3baa1ac0 #xdbbed5b2 #x3b1456c3)\n"
    "  (fftwf_codelet_hc2cfdftv_16_sse2 0 #x11048 #x11048 #x0 #x3f67885c #x1d118905 #x1b4c027b #x7ecffc87)\n"
    "  (fftwf_codelet_n2fv_64_avx 0 #x11048 #x11048 #x0 #xb8f48902 #x3e3cffd5 #x0902e318 #xff82254a)\n"
    "  (fftwf_codelet_t2fv_32_avx 0 #x11048 #x11048 #x0 #xa5af12be #x8ea95383 #xcd10c847 #xe6812dfa)\n"
    ")\n";

bool wisdomTaken() {
    static const bool taken = fftwf_import_wisdom_from_string(kPlannedWisdom) != 0;
    return taken;
}

// A plan from the wisdom above, else the estimating planner's.
template <class Make> fftwf_plan planOf(Make make) {
    if (wisdomTaken())
        if (fftwf_plan p = make(FFTW_PATIENT | FFTW_WISDOM_ONLY))
            return p;
    return make(FFTW_ESTIMATE);
}

} // namespace

RealFft::RealFft(int n) : n_(n) {
    FftwBuffer<float> in(n);
    FftwBuffer<fftwf_complex> out(n / 2 + 1);
    forward_ = planOf([&](unsigned flags) { return fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), flags); });
    inverse_ = planOf([&](unsigned flags) { return fftwf_plan_dft_c2r_1d(n, out.data(), in.data(), flags); });
    if (!forward_ || !inverse_)
        throw std::runtime_error("FFT plan could not be made");
}

namespace {

// The transform of size n, made on first use under the planner's lock. Plans live for the life of
// the process; nothing frees them while another thread may run one.
template <class Fft> const Fft& sharedOfSize(int n, Fft* (*make)(int)) {
    std::lock_guard lock(plannerLock());
    // Other parts of the program make FFTW plans under their own locks; from here on FFTW serialises
    // every planner call itself.
    static const bool plannerShared = (fftwf_make_planner_thread_safe(), true);
    (void)plannerShared;
    static auto* plans = new std::map<int, std::unique_ptr<Fft>>();
    auto& slot = (*plans)[n];
    if (!slot)
        slot.reset(make(n));
    return *slot;
}

} // namespace

const RealFft& RealFft::ofSize(int n) {
    return sharedOfSize<RealFft>(n, [](int size) { return new RealFft(size); });
}

ComplexFft::ComplexFft(int n) : n_(n) {
    FftwBuffer<fftwf_complex> in(n), out(n);
    forward_ = planOf(
        [&](unsigned flags) { return fftwf_plan_dft_1d(n, in.data(), out.data(), FFTW_FORWARD, flags); });
    if (!forward_)
        throw std::runtime_error("FFT plan could not be made");
}

const ComplexFft& ComplexFft::ofSize(int n) {
    return sharedOfSize<ComplexFft>(n, [](int size) { return new ComplexFft(size); });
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
