/*
 * Writes computed byte patterns into files on a mounted drive, flushes them, reads them back and
 * counts the files that differ. The public run methods only hand a job to the worker; the job
 * builds a Workbench, which owns the open work folder, the buffers and the pattern threads, and
 * removes the folder when it is destroyed, also after an exception. A file must be compared with
 * the same index, offset and size it was written with, because the expected bytes are recomputed
 * and not stored. A mismatch is counted and the run goes on, while a failed write, flush or read
 * throws and ends it.
 */
#include "KestruneCore/Services/USB/Jobs/HealthChecker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "KestruneCore/Services/USB/Jobs/PatternFiller.h"
#include "KestruneCore/Services/USB/FileIO.h"
#include "KestruneCore/Services/USB/Jobs/WorkFiles.h"
#include "KestruneSupport/FileOps.h"

namespace fs = std::filesystem;

namespace KestruneCore {

using namespace workfiles;
using fileio::preadFull;
using fileio::pwriteFull;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

// Callers pass errno as an argument, so calls made while the message is built cannot change the
// reported cause.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw KestruneSupport::FileOpError(fmt::format("{} \"{}\": {}", what, path.string(), std::strerror(err)),
                                       err, path);
}

// Index 3 gives "chunk-3.bin". Writing, comparing and removing each rebuild the name from the
// index, so one file must keep one index.
std::string chunkName(std::size_t index) {
    return fmt::format("chunk-{}.bin", index);
}

// One run's work folder and the means to write and compare its files.
class Workbench {
public:
    Workbench(const fs::path& mount, std::size_t blockSize)
        : drive_(openDriveFolder(mount)), folder_(createWorkFolder(drive_, HealthChecker::kWorkFolderName)),
          folderPath_(mount / HealthChecker::kWorkFolderName), written_(blockSize), expected_(blockSize),
          read_(blockSize) {}
    ~Workbench() {
        // The folder's descriptor is closed before the folder itself is removed through the
        // drive's descriptor. After a full check the chunks are still inside at this point, since
        // only the quick check removes its files one by one.
        folder_.reset();
        (void)removeWorkItem(drive_.fd.get(), HealthChecker::kWorkFolderName);
    }

    int driveFd() const { return drive_.fd.get(); }

    // Writes the pattern for `offset` into a new file and flushes it to the device; returns
    // its identity so the read-back can tell it was not swapped meanwhile.
    std::pair<dev_t, ino_t> write(std::size_t index, std::int64_t offset, std::int64_t size) {
        const fs::path path = folderPath_ / chunkName(index);
        KestruneSupport::UniqueFd fd =
            createWorkFile(folder_.get(), drive_, chunkName(index), O_WRONLY, path);
        const bool direct = enableDirectIO(fd.get());
        // The offset only shifts the pattern; the file itself is filled from its own byte 0. With
        // the default sizes a sample takes 25 blocks of 4 MiB and a full-check chunk 256, so no
        // partial block arises.
        for (std::int64_t done = 0; done < size;) {
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(size - done, written_.size()));
            patterns_.fill(offset + done, {written_.data(), n});
            // Direct I/O wants whole blocks; only a final partial block goes through the cache.
            if (direct && n % 4096 != 0)
                (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_DIRECT);
            const long long moved = pwriteFull(fd.get(), written_.data(), n, done);
            // A short count without an error leaves errno meaningless, so it is reported as a full
            // drive.
            if (moved != static_cast<long long>(n))
                fail("Cannot write", path, moved < 0 ? errno : ENOSPC);
            done += static_cast<std::int64_t>(n);
        }
        // The data must reach the device before the read-back: dirty pages cannot be dropped from
        // the cache, and a delayed write error would otherwise surface only after this method had
        // returned success.
        if (::fdatasync(fd.get()) != 0)
            fail("Cannot write", path, errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            fail("Cannot check", path, errno);
        return {st.st_dev, st.st_ino};
    }

    // Reads the file back from the device and compares it block by block with the pattern.
    bool matches(std::size_t index, std::pair<dev_t, ino_t> identity, std::int64_t offset,
                 std::int64_t size) {
        const fs::path path = folderPath_ / chunkName(index);
        // O_NOFOLLOW makes the open fail if a symbolic link now stands where the file was, so the
        // comparison cannot be led elsewhere.
        KestruneSupport::UniqueFd fd(
            ::openat(folder_.get(), chunkName(index).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0)
            fail("Cannot open", path, errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            fail("Cannot check", path, errno);
        // A different device or inode means these are not the bytes that were written, which says
        // nothing about the drive. It therefore ends the run instead of counting as an error.
        if (st.st_dev != identity.first || st.st_ino != identity.second)
            fail("Replaced during the check:", path, ESTALE);
        // A wrong length is already a mismatch, so no block needs to be read.
        if (st.st_size != size)
            return false;
        // Without direct I/O, cached pages could satisfy the reads and the comparison would test
        // memory instead of the device.
        if (!enableDirectIO(fd.get()))
            dropCachedPages(fd.get());
        for (std::int64_t done = 0; done < size;) {
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(size - done, read_.size()));
            if (n % 4096 != 0)
                (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_DIRECT);
            const long long moved = preadFull(fd.get(), read_.data(), n, done);
            if (moved < 0)
                fail("Cannot read", path, errno);
            // The file ended early although its size was right a moment ago; this counts as a
            // mismatch, not as an exception.
            if (moved != static_cast<long long>(n))
                return false;
            patterns_.fill(offset + done, {expected_.data(), n});
            if (std::memcmp(read_.data(), expected_.data(), n) != 0)
                return false;
            done += static_cast<std::int64_t>(n);
        }
        return true;
    }

    void remove(std::size_t index) { (void)removeWorkItem(folder_.get(), chunkName(index)); }

private:
    // Members are initialised in this order, and creating the folder needs the drive already open.
    DriveFolder drive_;
    KestruneSupport::UniqueFd folder_;
    fs::path folderPath_;
    AlignedBuffer written_, expected_, read_;
    PatternFiller patterns_;
};

// Throwing unwinds through the Workbench, so a stopped run cleans up the same way as a finished
// one.
void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested())
        throw HealthChecker::Cancelled();
}

// The steady clock keeps the duration right when the system time is changed during a long run.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// f_bavail counts the blocks an unprivileged process may use, in units of f_frsize: 1,000,000
// blocks of 4096 bytes give 4,096,000,000.
std::optional<std::int64_t> statvfsAvailable(int folderFd) {
    struct statvfs st {};
    if (::fstatvfs(folderFd, &st) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

} // namespace

HealthChecker::HealthChecker() : HealthChecker(Configuration{}) {}

// An empty query falls back to statvfs; passing one lets a caller decide how much space the checks
// believe is free.
HealthChecker::HealthChecker(Configuration configuration, CapacityQuery capacity)
    : configuration_(configuration),
      capacity_(capacity ? std::move(capacity) : CapacityQuery(statvfsAvailable)) {}

std::shared_ptr<DriveCheckChannel<HealthCheckResult>>
HealthChecker::runSampling(const fs::path& driveMount, std::string driveID, std::int64_t total) {
    // The job copies the path, ID and total because it runs after this call has returned, but it
    // uses the checker itself through this.
    return worker_.start<HealthCheckResult>(
        [=, this](std::stop_token stop) { return sampling(driveMount, driveID, total, stop); });
}

std::shared_ptr<DriveCheckChannel<HealthCheckResult>>
HealthChecker::runFull(const fs::path& driveMount, std::string driveID, std::int64_t total) {
    return worker_.start<HealthCheckResult>(
        [=, this](std::stop_token stop) { return full(driveMount, driveID, total, stop); });
}

// Gives the same bytes as the threaded fill for the same offset. Each 32 bytes are the SHA-256 of
// their own offset, so pattern(64, 40) is the digest of 64 followed by the first 8 bytes of the
// digest of 96.
std::vector<std::uint8_t> HealthChecker::pattern(std::int64_t offset, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    PatternFiller::fillSerial(offset, out);
    return out;
}

std::vector<std::int64_t> HealthChecker::sampleOffsets(std::int64_t total) const {
    const Configuration& c = configuration_;
    const std::int64_t usable = total - c.unsampledEnd;
    // Samples are spread evenly if they fit side by side, else laid end to end. By default they
    // need 3,145,728,000 usable bytes; a total of 64,000,000,000 leaves 63,463,129,088 and a
    // stride of 2,115,437,636.
    const std::int64_t stride = usable > c.samples * c.sampleSize - 1 ? usable / c.samples : c.sampleSize;
    const std::int64_t last = usable - c.sampleSize;
    std::vector<std::int64_t> offsets;
    // The clamp keeps a sample from running past the usable end. For a total of 2,000,000,000 the
    // last start is 1,358,271,488, so index 12 starts at 1,258,291,200 and index 13 onwards all
    // share that last start.
    for (int i = 0; i < c.samples; ++i)
        offsets.push_back(std::min(last, i * stride));
    return offsets;
}

HealthCheckResult HealthChecker::sampling(const fs::path& mount, const std::string& driveID,
                                          std::int64_t total, std::stop_token stop) const {
    const Configuration& c = configuration_;
    const auto start = std::chrono::steady_clock::now();
    Workbench bench(mount, c.blockSize);
    const auto available = capacity_(bench.driveFd());
    // Space for one sample is enough because each is removed before the next is written. Exactly
    // sample plus reserve, 373,293,056 bytes by default, is still refused.
    if (!available || *available <= c.sampleSize + c.sampleReserve)
        throw Error(1, fmt::format("Drive too full for health check (needs at least {} MiB free)",
                                   c.sampleSize / kMiB));
    std::int64_t verified = 0, tested = 0, errors = 0;
    const auto offsets = sampleOffsets(total);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        checkStop(stop);
        const auto identity = bench.write(i, offsets[i], c.sampleSize);
        if (bench.matches(i, identity, offsets[i], c.sampleSize))
            verified += c.sampleSize;
        else
            ++errors;
        tested += c.sampleSize;
        bench.remove(i);
    }
    return HealthCheckResult(driveID, HealthMode::sampling, verified, total, tested, errors,
                             secondsSince(start));
}

HealthCheckResult HealthChecker::full(const fs::path& mount, const std::string& driveID, std::int64_t total,
                                      std::stop_token stop) const {
    const Configuration& c = configuration_;
    const auto start = std::chrono::steady_clock::now();
    Workbench bench(mount, c.blockSize);
    const auto available = capacity_(bench.driveFd());
    if (!available)
        throw Error(2, "Cannot read free space");
    const std::int64_t usable = *available - c.fullReserve;
    // Every chunk stays until all are written: a drive whose storage wraps around overwrites
    // the early chunks with the late ones, which only a read-back at the end can see.
    std::vector<std::pair<dev_t, ino_t>> identities;
    // Only whole chunks are written. With 10 GiB available, 9.75 GiB remain after the reserve,
    // which gives 9 chunks and leaves the last 0.75 GiB untested.
    for (std::int64_t offset = 0; offset + c.chunkSize <= usable; offset += c.chunkSize) {
        checkStop(stop);
        identities.push_back(bench.write(identities.size(), offset, c.chunkSize));
    }
    std::int64_t verified = 0, tested = 0, errors = 0;
    for (std::size_t i = 0; i < identities.size(); ++i) {
        checkStop(stop);
        // Must repeat the offset used when chunk i was written. Since the offsets differ, a chunk
        // overwritten by another one holds the wrong pattern.
        const std::int64_t offset = static_cast<std::int64_t>(i) * c.chunkSize;
        if (bench.matches(i, identities[i], offset, c.chunkSize))
            verified += c.chunkSize;
        else
            ++errors;
        tested += c.chunkSize;
    }
    return HealthCheckResult(driveID, HealthMode::full, verified, total, tested, errors, secondsSince(start));
}

} // namespace KestruneCore
