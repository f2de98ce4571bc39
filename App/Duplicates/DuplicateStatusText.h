#pragma once

#include <cstddef>
#include <optional>

#include <QString>

#include "App/Duplicates/DuplicateFinderViewModel.h"
#include "App/Library/LibraryTypes.h"

// What the Duplicates tab's status line, progress banner and move report say.
namespace DuplicateStatusText {
// The banner's texts while folders are scanned or fingerprints computed.
QString progressTitle(int processed, int total, const ScanPhase& scan);
QString progressDetail(int processed, int total, const ScanPhase& scan, double filesPerSecond,
                       std::optional<double> secondsRemaining);
// "~1h 0m remaining", "~1m 0s remaining", "~0s remaining".
QString formatETA(double seconds);
// The status line for the finder's phase and what it found.
QString status(const DuplicateFinderViewModel::Phase& phase, std::size_t tracks, std::size_t groups,
               std::size_t collisions);
// What the last move did: moved, skipped and failed counts, and a failure to record them.
QString actionReport(const DuplicateFinderViewModel::ActionReport& report);
} // namespace DuplicateStatusText
