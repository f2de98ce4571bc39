#pragma once

#include <complex>
#include <cstddef>
#include <new>
#include <span>

#include <fftw3.h>

namespace EssentiaBridge {

// Buffers from fftwf_malloc: the shared plans were made on such arrays, and the new-array execute
// functions require the same alignment.
template <class T> class FftwBuffer {
public:
    explicit FftwBuffer(std::size_t n) : n_(n), p_(static_cast<T*>(fftwf_malloc(sizeof(T) * (n ? n : 1)))) {
        if (!p_)
            throw std::bad_alloc();
    }
    ~FftwBuffer() { fftwf_free(p_); }
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
    T* data() { return p_; }
    const T* data() const { return p_; }
    std::size_t size() const { return n_; }
    T& operator[](std::size_t i) { return p_[i]; }
    const T& operator[](std::size_t i) const { return p_[i]; }

private:
    std::size_t n_;
    T* p_;
};

// Forward real FFT of one size. The plan is made once per size and process (FFTW's planner is not
// thread-safe, so making plans is serialised); executing it is, so any number of threads may call
// forward() at once with their own buffers.
class RealFft {
public:
    static const RealFft& ofSize(int n);

    int size() const { return n_; }
    int bins() const { return n_ / 2 + 1; }
    // in: size() floats, out: bins() complex values, both from FftwBuffer.
    void forward(float* in, fftwf_complex* out) const { fftwf_execute_dft_r2c(forward_, in, out); }
    // Unnormalised inverse (scaled by size()); destroys `in`.
    void inverse(fftwf_complex* in, float* out) const { fftwf_execute_dft_c2r(inverse_, in, out); }

private:
    explicit RealFft(int n);
    int n_;
    fftwf_plan forward_;
    fftwf_plan inverse_;
};

// Forward complex FFT of one size, made and shared like RealFft: two real frames go through it at once,
// one as the real part and one as the imaginary part, for little more than one real transform costs.
class ComplexFft {
public:
    static const ComplexFft& ofSize(int n);

    int size() const { return n_; }
    // in and out: size() complex values from FftwBuffer.
    void forward(fftwf_complex* in, fftwf_complex* out) const { fftwf_execute_dft(forward_, in, out); }

private:
    explicit ComplexFft(int n);
    int n_;
    fftwf_plan forward_;
};

// Periodic Hann window of length n.
void hannWindow(std::span<float> w);
// 4-term Blackman-Harris (92 dB side lobes): narrow peaks for pitch work.
void blackmanHarrisWindow(std::span<float> w);

} // namespace EssentiaBridge
