#pragma once

#include <cstdint>

namespace KestruneCore {

// Versions stored beside each analysis result. Raising one makes the scan cache treat results of
// the older analyser as stale, so a changed analyser recomputes instead of mixing old and new values.
namespace AnalyzerVersions {
inline constexpr std::int64_t metadata = 2;
inline constexpr std::int64_t spectral = 1;
inline constexpr std::int64_t bpm = 1;
inline constexpr std::int64_t key = 2;
inline constexpr std::int64_t fingerprint = 1;
} // namespace AnalyzerVersions

} // namespace KestruneCore
