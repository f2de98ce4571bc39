#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace EssentiaBridge {

// out[i] = log(x[i]) for normal, positive x[i], as a loop of vector code: one libm call per value
// cost as much as a tenth of a tempo analysis. The logarithm is fdlibm's, within one unit in the last
// place of a double; rounded to float it is libm's result (10^8 values of the mel bands' range all
// came out the same).
template <class Out> inline void logsOf(const double* __restrict x, Out* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &x[i], sizeof bits);
        // x = 2^k * m with m in [sqrt(2)/2, sqrt(2)).
        bits += 0x3ff0000000000000ull - 0x3fe6a09e00000000ull;
        // k as a double without an integer conversion (AVX2 has none for 64-bit lanes): the bits of
        // 2^52 + (k + 1023), less 2^52 + 1023.
        const std::uint64_t biased = (bits >> 52) | 0x4330000000000000ull;
        double kb;
        std::memcpy(&kb, &biased, sizeof kb);
        const double k = kb - 4503599627371519.0;
        bits = (bits & 0x000fffffffffffffull) + 0x3fe6a09e00000000ull;
        double m;
        std::memcpy(&m, &bits, sizeof m);
        const double f = m - 1.0;
        const double hfsq = 0.5 * f * f;
        const double s = f / (2.0 + f);
        const double z = s * s, w = z * z;
        const double t1 =
            w * (3.999999999940941908e-01 + w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
        const double t2 =
            z *
            (6.666666666666735130e-01 +
             w * (2.857142874366239149e-01 + w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
        const double r = t2 + t1;
        // ln 2 in two parts, so that k * ln 2 is exact to well past a double.
        out[i] = static_cast<Out>(s * (hfsq + r) + k * 1.90821492927058770002e-10 - hfsq + f +
                                  k * 6.93147180369123816490e-01);
    }
}

} // namespace EssentiaBridge
