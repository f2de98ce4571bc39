#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "KestruneCore/Models/USB/HealthCheckResult.h"
#include "KestruneCore/Services/USB/Jobs/SerialWorker.h"

namespace KestruneCore {

// Looks for counterfeit drives (less storage than they report) and failing flash: files of
// known content are written to a mounted drive, flushed, and read back past the page cache
// (O_DIRECT, else a cache drop), compared block by block with memory that does not grow with
// the drive. The full check fills the free space chunk by chunk and keeps every chunk until
// all are written, so storage that wraps around overwrites earlier chunks and is caught; the
// quick check writes, compares and removes 30 samples one at a time. Runs one at a time on
// the checker's own worker; a stop request is noticed before each chunk. The work folder
// ".velmora-healthcheck" at the volume's root is gone when the run ends, however it ends.
class HealthChecker {
public:
    struct Configuration {
        int samples = 30;
        std::int64_t sampleSize = 104'857'600;          // 100 MiB
        std::int64_t sampleReserve = 268'435'456;       // free space beyond one sample: 256 MiB
        std::int64_t unsampledEnd = 536'870'912;        // capacity end left out of sample positions
        std::int64_t chunkSize = std::int64_t{1} << 30; // full check
        std::int64_t fullReserve = 268'435'456;         // left free by the full check
        std::size_t blockSize = 4 << 20;                // unit of writing and comparing
    };

    using CapacityQuery = std::function<std::optional<std::int64_t>(int folderFd)>;

    // The checker's own refusals: code 1 (quick check, too little or unknown free space) and
    // code 2 (full check, unknown free space), in the domain "HealthChecker".
    class Error : public std::runtime_error {
    public:
        Error(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
        int code() const { return code_; }
        static constexpr const char* domain = "HealthChecker";

    private:
        int code_;
    };
    // A run stopped on request; its text is what the health card shows.
    class Cancelled : public std::runtime_error {
    public:
        Cancelled() : std::runtime_error("Cancelled") {}
    };

    HealthChecker();
    explicit HealthChecker(Configuration configuration, CapacityQuery capacity = {});

    // Start a check. Its one outcome is the result or Error, Cancelled or the file system's
    // FileOpError; a stop request or a cancel of the channel stops it before the next chunk.
    std::shared_ptr<DriveCheckChannel<HealthCheckResult>> runSampling(const std::filesystem::path& driveMount,
                                                                      std::string driveID,
                                                                      std::int64_t totalCapacityBytes);
    std::shared_ptr<DriveCheckChannel<HealthCheckResult>>
    runFull(const std::filesystem::path& driveMount, std::string driveID, std::int64_t totalCapacityBytes);

    // The test bytes for a nominal drive offset (see PatternFiller).
    static std::vector<std::uint8_t> pattern(std::int64_t offset, std::size_t size);
    // Nominal offsets of the quick check's samples for a drive of `total` bytes.
    std::vector<std::int64_t> sampleOffsets(std::int64_t total) const;

    static constexpr const char* kWorkFolderName = ".velmora-healthcheck";

private:
    HealthCheckResult sampling(const std::filesystem::path& mount, const std::string& driveID,
                               std::int64_t total, std::stop_token stop) const;
    HealthCheckResult full(const std::filesystem::path& mount, const std::string& driveID, std::int64_t total,
                           std::stop_token stop) const;

    Configuration configuration_;
    CapacityQuery capacity_;
    SerialWorker worker_; // last: stops before the members above go
};

} // namespace KestruneCore
