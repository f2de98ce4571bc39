#pragma once

#include <cstdint>

namespace KestruneCore {

// Versions stored beside each analysis result. Raising one makes the scan cache treat results of
// the older analyser as stale, so a changed analyser recomputes instead of mixing old and new values.
namespace AnalyzerVersions {
inline constexpr std::int64_t metadata = 2;
inline constexpr std::int64_t spectral = 1;
// 2: audio without a steady beat (a drone, noise, speech, a short clip) gets no tempo instead of the
// one the tracker's beats would give; the tempi of 1 include such made-up values.
inline constexpr std::int64_t bpm = 2;
inline constexpr std::int64_t key = 2;
// 2: every print is of the whole file at 44.1 kHz mono, the scan's and the backfill's alike (under 1
// the backfill printed the middle minute at 11,025 Hz, which does not compare with a whole-file print).
inline constexpr std::int64_t fingerprint = 2;
} // namespace AnalyzerVersions

} // namespace KestruneCore
