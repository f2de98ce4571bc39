#pragma once

#include "KestruneCore/Models/AnalyserError.h"
#include "KestruneCore/Models/FileFingerprint.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Scan/ScanSummary.h"
#include "KestruneSupport/EventChannel.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <variant>

namespace KestruneCore {

// The events of one scan, in this order: one Discovered; per file FileFailed alone, FileFinished
// alone, or FileFingerprinted then FileFinished; last Completed or Cancelled.
namespace ScanEvents {
struct Discovered {
    std::optional<std::int64_t> totalEstimate;
};
// Part of the vocabulary; the scanner does not send it.
struct FileStarted {
    std::filesystem::path url;
};
// A file whose identity and metadata are known while its analysis goes on.
struct FileFingerprinted {
    Track track;
};
// A file's final result, also for a file that failed to analyse (it carries a failure reason).
struct FileFinished {
    Track track;
};
// A file whose identity could not be read: it gets no track.
struct FileFailed {
    std::filesystem::path url;
    AnalyserError error;
};
struct Completed {
    ScanSummary summary;
};
struct Cancelled {};
} // namespace ScanEvents

using ScanEvent = std::variant<ScanEvents::Discovered, ScanEvents::FileStarted, ScanEvents::FileFingerprinted,
                               ScanEvents::FileFinished, ScanEvents::FileFailed, ScanEvents::Completed,
                               ScanEvents::Cancelled>;
using ScanEventChannel = KestruneSupport::EventChannel<ScanEvent>;

// What a scan may reuse from earlier scans: finished tracks by file identity.
using ScanCache = std::unordered_map<FileFingerprint, Track>;

} // namespace KestruneCore
