/*
 * Measures a drive by timing four phases on one temporary file: sequential write, sequential read,
 * random write, random read. `runFullTest` queues `measure` on the tester's worker, and the
 * returned channel carries its result or exception. `measure` opens the drive folder, checks the
 * free space, creates the file and runs the phases in that fixed order, because the later ones
 * need the blocks the first one wrote. Stop requests are checked between transfers, and leaving by
 * an exception still runs the file's removal.
 */
#include "KestruneCore/Services/USB/Jobs/SpeedTester.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "KestruneCore/Services/USB/FileIO.h"
#include "KestruneCore/Services/USB/Jobs/WorkFiles.h"
#include "KestruneSupport/ByteCountFormatter.h"
#include "KestruneSupport/FileOps.h"

namespace KestruneCore {

using namespace workfiles;
using fileio::preadFull;
using fileio::pwriteFull;

namespace {

// A uniform random bit generator over the kernel's secure source (getrandom), buffered.
class SystemRandom {
public:
    using result_type = std::uint64_t;
    // std::uniform_int_distribution reads these two bounds, so they must match the full 64-bit
    // range that a draw returns.
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return UINT64_MAX; }
    // Refills all 512 words once the buffer is used up, so most draws need no system call.
    // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from
    // `got` until all 4096 bytes are in.
    result_type operator()() {
        if (next_ == buffer_.size()) {
            std::size_t got = 0;
            while (got < sizeof buffer_) {
                const ssize_t n =
                    ::getrandom(reinterpret_cast<char*>(buffer_.data()) + got, sizeof buffer_ - got, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    throw SpeedTester::Error::ioFailure(std::string("getrandom: ") + std::strerror(errno));
                got += static_cast<std::size_t>(n);
            }
            next_ = 0;
        }
        return buffer_[next_++];
    }

private:
    std::array<std::uint64_t, 512> buffer_{};
    // Starts at the end, so the first draw fills the buffer instead of handing out its zeros.
    std::size_t next_ = buffer_.size();
};

// The run's one descriptor on its work file: created exclusively, never reopened by name.
struct TestFile {
    KestruneSupport::UniqueFd fd;
    bool direct = false;
};

} // namespace

SpeedTester::Error::Error(Case kind, std::string text, std::string detail, std::int64_t needed,
                          std::int64_t available, std::string message)
    : std::runtime_error(std::move(text)), kind_(kind), detail_(std::move(detail)), needed_(needed),
      available_(available), message_(std::move(message)) {}

SpeedTester::Error SpeedTester::Error::insufficientFreeSpace(std::int64_t needed, std::int64_t available) {
    // The two figures differ by as little as a byte at the boundary, so only the need is shown.
    return Error(Case::insufficientFreeSpace,
                 fmt::format("The drive has too little free space for the speed test, which needs {} free. "
                             "Free some space on the drive, then run the test again.",
                             KestruneSupport::ByteCountFormatter::fileStyle(needed)),
                 fmt::format("insufficientFreeSpace(needed: {}, available: {})", needed, available), needed,
                 available, {});
}

SpeedTester::Error SpeedTester::Error::ioFailure(std::string message) {
    std::string detail = fmt::format("ioFailure(\"{}\")", message);
    return Error(Case::ioFailure,
                 "The speed test could not write or read its test file on the drive. Check that the drive "
                 "is still connected and can be written to, then run the test again.",
                 std::move(detail), 0, 0, std::move(message));
}

SpeedTester::SpeedTester() : SpeedTester(Configuration{}) {}

// An empty query falls back to `availableBytes`; passing another one replaces the figure that the
// free-space check sees.
SpeedTester::SpeedTester(Configuration configuration, CapacityQuery capacity)
    : configuration_(configuration),
      capacity_(capacity ? std::move(capacity) : CapacityQuery(availableBytes)) {}

std::shared_ptr<DriveCheckChannel<SpeedTestResult>>
SpeedTester::runFullTest(const std::filesystem::path& mount) {
    // The path is captured by value because the job may start after the caller's argument is gone.
    return worker_.start<SpeedTestResult>(
        [this, mount](std::stop_token stop) { return measure(mount, stop); });
}

// For example, 1 GiB in 10 s is 1073741824 / 1e6 / 10, about 107.4.
double SpeedTester::mbPerSecond(std::int64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

std::optional<std::int64_t> SpeedTester::availableBytes(int folderFd) {
    struct statvfs st {};
    if (::fstatvfs(folderFd, &st) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

SpeedTestResult SpeedTester::measure(const std::filesystem::path& mount, const std::stop_token& stop) const {
    const Configuration& c = configuration_;
    auto stopIfAsked = [&] {
        if (stop.stop_requested())
            throw Cancelled();
    };
    // A run stopped while it waited in the queue ends here, before it touches the drive.
    stopIfAsked();
    DriveFolder drive;
    try {
        drive = openDriveFolder(mount);
    } catch (const KestruneSupport::FileOpError& e) {
        throw Error::ioFailure(std::string("open: ") + std::strerror(e.errorNumber()));
    }
    const std::int64_t needed = c.testFileSize + c.reserveBytes;
    // With the defaults the need is 1073741824 + 209715200 = 1283457024 bytes, and exactly that
    // much passes. A query that returns nullopt skips the check, so a full drive then shows up as
    // a failed write.
    if (auto available = capacity_(drive.fd.get()); available && *available < needed)
        throw Error::insufficientFreeSpace(needed, *available);

    TestFile file;
    try {
        file.fd = createWorkFile(drive.fd.get(), drive, kTestFileName, O_RDWR, mount / kTestFileName);
    } catch (const KestruneSupport::FileOpError& e) {
        throw Error::ioFailure(std::string("open: ") + std::strerror(e.errorNumber()));
    }
    // Declared after `drive` and `file`, so it is destroyed first, while the folder descriptor it
    // uses is still open. It exists only once `createWorkFile` has succeeded, so an item which
    // that call refused is not deleted here.
    struct Remove {
        int dir;
        ~Remove() { (void)removeWorkItem(dir, kTestFileName); }
    } removeAtEnd{drive.fd.get()};
    file.direct = enableDirectIO(file.fd.get());
    const int fd = file.fd.get();

    AlignedBuffer block(c.blockSize);
    // 1 GiB / 1 MiB gives 1024 blocks. The division rounds down while the rates use
    // `testFileSize`, so the file size must be a multiple of `blockSize`.
    const auto blocks = static_cast<std::size_t>(c.testFileSize / static_cast<std::int64_t>(c.blockSize));
    auto partial = [](const char* what, long long moved, std::size_t of) {
        return Error::ioFailure(fmt::format("{}: {} of {}", what, moved, of));
    };

    // Sequential write, the flush to the device inside the interval.
    std::memset(block.data(), 0xA5, c.blockSize);
    double start = boottimeSeconds();
    for (std::size_t i = 0; i < blocks; ++i) {
        stopIfAsked();
        const long long n =
            pwriteFull(fd, block.data(), c.blockSize, static_cast<std::int64_t>(i * c.blockSize));
        if (n != static_cast<long long>(c.blockSize))
            throw partial("partial write", n, c.blockSize);
    }
    // The flush also leaves the pages clean, which `dropCachedPages` needs: the kernel does not
    // discard dirty ones.
    if (::fdatasync(fd) != 0)
        throw Error::ioFailure(std::string("flush: ") + std::strerror(errno));
    const double seqWrite = mbPerSecond(c.testFileSize, boottimeSeconds() - start);

    // Sequential read from the device, not from memory.
    if (!file.direct)
        dropCachedPages(fd);
    std::memset(block.data(), 0, c.blockSize);
    start = boottimeSeconds();
    for (std::size_t i = 0; i < blocks; ++i) {
        stopIfAsked();
        const long long n =
            preadFull(fd, block.data(), c.blockSize, static_cast<std::int64_t>(i * c.blockSize));
        if (n != static_cast<long long>(c.blockSize))
            throw partial("partial read", n, c.blockSize);
    }
    const double seqRead = mbPerSecond(c.testFileSize, boottimeSeconds() - start);

    // Random 4 KiB transfers at block-aligned offsets inside the file; the offsets are drawn
    // before each clock starts.
    SystemRandom random;
    // The upper bound is the last start at which a whole small block still fits, so `testFileSize`
    // must not be below `random4KBlockSize`.
    std::uniform_int_distribution<std::int64_t> position(
        0, c.testFileSize - static_cast<std::int64_t>(c.random4KBlockSize));
    auto drawOffsets = [&] {
        std::vector<std::int64_t> offsets(c.random4KIterations);
        // Clearing the low bits rounds down to a block start: 10000 becomes 8192 with 4096-byte
        // blocks. The mask works only for a power of two. Draws are independent, so offsets can
        // repeat.
        for (auto& o : offsets)
            o = position(random) & ~static_cast<std::int64_t>(c.random4KBlockSize - 1);
        return offsets;
    };
    // 4096 transfers of 4096 bytes make 16777216 bytes for each random phase.
    const auto randomBytes = static_cast<std::int64_t>(c.random4KIterations * c.random4KBlockSize);
    AlignedBuffer small(c.random4KBlockSize);
    std::memset(small.data(), 0x5A, c.random4KBlockSize);
    auto offsets = drawOffsets();
    start = boottimeSeconds();
    for (const std::int64_t offset : offsets) {
        stopIfAsked();
        const long long n = pwriteFull(fd, small.data(), c.random4KBlockSize, offset);
        if (n != static_cast<long long>(c.random4KBlockSize))
            throw Error::ioFailure(fmt::format("random pwrite partial: {}", n));
    }
    if (::fdatasync(fd) != 0)
        throw Error::ioFailure(std::string("flush: ") + std::strerror(errno));
    const double randWrite = mbPerSecond(randomBytes, boottimeSeconds() - start);

    // Without direct I/O the random writes went through the page cache, so it is dropped again.
    if (!file.direct)
        dropCachedPages(fd);
    std::memset(small.data(), 0, c.random4KBlockSize);
    offsets = drawOffsets();
    start = boottimeSeconds();
    for (const std::int64_t offset : offsets) {
        stopIfAsked();
        const long long n = preadFull(fd, small.data(), c.random4KBlockSize, offset);
        if (n != static_cast<long long>(c.random4KBlockSize))
            throw Error::ioFailure(fmt::format("random pread partial: {}", n));
    }
    const double randRead = mbPerSecond(randomBytes, boottimeSeconds() - start);

    // The read rate comes before the write rate in both pairs, the reverse of the order of
    // measurement.
    return SpeedTestResult(seqRead, seqWrite, randRead, randWrite, KestruneSupport::Date::now());
}

} // namespace KestruneCore
