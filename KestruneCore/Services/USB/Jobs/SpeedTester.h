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

#include "KestruneCore/Models/USB/SpeedTestResult.h"
#include "KestruneCore/Services/USB/Jobs/SerialWorker.h"

namespace KestruneCore {

// Measures a mounted drive at file level: a 1 GiB file written and read sequentially in 1 MiB
// blocks, then 4096 random 4 KiB writes and reads inside it, all bypassing the page cache
// (O_DIRECT; where the file system refuses it, a flush and a cache drop before each read
// phase) with both write phases flushed to the device inside their timed interval. Runs one
// at a time on the tester's own worker. The work file
// ".velmora-speedtest.tmp" at the volume's root is gone when the run ends, however it ends.
class SpeedTester {
public:
    struct Configuration {
        std::int64_t testFileSize = std::int64_t{1} << 30;
        std::size_t blockSize = 1 << 20;
        std::size_t random4KIterations = 4096;
        std::size_t random4KBlockSize = 4096;
        // Free space the run leaves beside its file.
        std::int64_t reserveBytes = 200 << 20;
    };

    // Bytes available on the volume of an open folder; nullopt when it does not say.
    using CapacityQuery = std::function<std::optional<std::int64_t>(int folderFd)>;

    // what() is what the drive's card shows: what happened and what to do. detail() is the case
    // with its values (`insufficientFreeSpace(needed: …, available: …)`, `ioFailure("…")`) for
    // the debug log.
    class Error : public std::runtime_error {
    public:
        enum class Case { insufficientFreeSpace, ioFailure };
        static Error insufficientFreeSpace(std::int64_t needed, std::int64_t available);
        static Error ioFailure(std::string message);

        Case kind() const { return kind_; }
        std::int64_t needed() const { return needed_; }
        std::int64_t available() const { return available_; }
        // ioFailure's message: the step and the system's text for it.
        const std::string& message() const { return message_; }
        const std::string& detail() const { return detail_; }

    private:
        Error(Case kind, std::string text, std::string detail, std::int64_t needed, std::int64_t available,
              std::string message);
        Case kind_;
        std::string detail_;
        std::int64_t needed_ = 0, available_ = 0;
        std::string message_;
    };

    // A run stopped on request.
    class Cancelled : public std::runtime_error {
    public:
        Cancelled() : std::runtime_error("Cancelled") {}
    };

    SpeedTester();
    explicit SpeedTester(Configuration configuration, CapacityQuery capacity = {});

    // Starts a run. Its one outcome is the result or SpeedTester::Error or Cancelled; a stop request
    // or a cancel of the channel stops it.
    std::shared_ptr<DriveCheckChannel<SpeedTestResult>> runFullTest(const std::filesystem::path& mount);

    static constexpr const char* kTestFileName = ".velmora-speedtest.tmp";
    // Decimal megabytes per second; 0 for a duration that is not positive.
    static double mbPerSecond(std::int64_t bytes, double seconds);
    // The statvfs figure for unprivileged users (f_bavail × f_frsize).
    static std::optional<std::int64_t> availableBytes(int folderFd);

private:
    SpeedTestResult measure(const std::filesystem::path& mount, const std::stop_token& stop) const;

    Configuration configuration_;
    CapacityQuery capacity_;
    SerialWorker worker_; // last: stops before the members above go
};

} // namespace KestruneCore
