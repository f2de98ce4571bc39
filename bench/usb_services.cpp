// The USB drive services, run by hand on this machine's devices or on fixtures. Prints JSON lines.
//
//   usb_services enumerate [--fixture DIR]   the drive list; DIR is a sysfs-shaped tree, created
//                                            with 64 USB sticks when it does not exist yet
//   usb_services lint DIR                    one line per finding, then a summary
//   usb_services volume-name fat32|exfat NAME
//   usb_services speed MOUNT
//   usb_services health MOUNT quick|full
//   usb_services pattern [MiB [THREADS]]     the health check's test-pattern rate
//
// Failures print {"error": …} and exit with status 1.

#include "KestruneCore/Services/USB/DriveEnumerator.h"
#include "KestruneCore/Services/USB/Jobs/CompatibilityLinter.h"
#include "KestruneCore/Services/USB/Jobs/HealthChecker.h"
#include "KestruneCore/Services/USB/Jobs/PatternFiller.h"
#include "KestruneCore/Services/USB/Jobs/SpeedTester.h"
#include "KestruneCore/Services/USB/SysfsTreeDeviceLayer.h"
#include "KestruneCore/Services/USB/UdevDeviceLayer.h"
#include "KestruneCore/Services/USB/VolumeNameValidator.h"
#include "tests/support/SysfsFixture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <poll.h>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace KestruneCore;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// The kernel keeps this as a high-water mark in KiB, so it covers the whole run up to the call and
// does not fall when memory is freed.
double peakRSSMB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Counts every thread of the process, so work the enumerator does on threads of its own is
// included.
double cpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An empty optional becomes an explicit null, so the key stays in the output. Enums go through
// toString in toJSON instead, since this converts the value directly.
template <class T> json orNull(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

json toJSON(const USBDrive& d) {
    return {{"id", d.id},
            {"mountURL", d.mountURL ? json(d.mountURL->string()) : json(nullptr)},
            {"volumeName", orNull(d.volumeName)},
            {"vendor", orNull(d.vendor)},
            {"model", orNull(d.model)},
            {"serial", orNull(d.serial)},
            {"totalCapacityBytes", d.totalCapacityBytes},
            {"freeCapacityBytes", orNull(d.freeCapacityBytes)},
            {"filesystem", d.filesystem ? json(toString(*d.filesystem)) : json(nullptr)},
            {"partitionScheme", d.partitionScheme ? json(toString(*d.partitionScheme)) : json(nullptr)},
            {"partitionCount", d.partitionCount},
            {"usbLinkSpeed", toString(d.usbLinkSpeed)},
            {"isWritable", d.isWritable},
            {"logicalSectorSize", d.logicalSectorSize}};
}

// 64 sticks of the kinds the enumerator meets: MBR/FAT32, GPT with EFI + exFAT, the odd one
// without udev data; plus the SATA and loop devices every machine has.
void makeFixture(const fs::path& dir) {
    VelmoraTest::SysfsTree tree(dir);
    for (int i = 0; i < 64; ++i) {
        VelmoraTest::FakeDisk d;
        // Gives every stick its own name and leaves sda for the SATA disk. i = 0 to 24 give sdb to
        // sdz, 25 to 50 give sdaa to sdaz, and from 51 the letters repeat with a z appended: 51 is
        // sdaaz, 63 is sdamz.
        d.name = i < 25 ? std::string("sd") + static_cast<char>('b' + i)
                        : std::string("sda") + static_cast<char>('a' + (i - 25) % 26) +
                              (i >= 51 ? std::string(1, 'z') : std::string());
        // Sixteen disks share a major number and each has a block of 16 minors for its partitions,
        // so i = 17 gets 9:16. The pairs must stay distinct; the SATA disk's major 65 lies outside
        // the range 8 to 11 used here.
        d.major = 8 + i / 16;
        d.minor = (i % 16) * 16;
        d.usbSpeed = i % 3 == 0 ? "5000" : "480";
        // udev writes a space in its encoded properties as \x20; the doubled backslash puts that
        // escape into the fixture literally.
        d.udev = {{"ID_BUS", "usb"},
                  {"ID_VENDOR_ENC", "Generic\\x20"},
                  {"ID_MODEL_ENC", "Flash\\x20Disk"},
                  {"ID_REVISION", "1.00"}};
        // Even sticks have their music volume on partition 1, odd ones on partition 2 behind the
        // EFI partition. The mount call below picks the partition by the same parity, so the two
        // must change together.
        if (i % 2 == 0) {
            d.udev["ID_PART_TABLE_TYPE"] = "dos";
            d.partitions = {{1, {{"ID_FS_TYPE", "vfat"}, {"ID_FS_LABEL_ENC", "STICK"}}}};
        } else {
            d.udev["ID_PART_TABLE_TYPE"] = "gpt";
            d.partitions = {
                {1, {{"ID_FS_TYPE", "vfat"}, {"ID_PART_ENTRY_TYPE", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"}}},
                {2, {{"ID_FS_TYPE", "exfat"}, {"ID_FS_LABEL_ENC", "Music"}}}};
        }
        // Sticks 15, 31, 47 and 63 have no udev entry. All four are odd, so they are of the GPT
        // kind.
        d.hasUdevEntry = i % 16 != 15;
        // A blank first sector holds no partition table, so the udev properties are what states
        // the scheme.
        d.deviceStart = std::vector<std::uint8_t>(512, 0);
        tree.addDisk(d);
        // Mounts the partition by device name, for example sdb1 for i = 0 and sdc2 for i = 1, with
        // the file system type its partition entry was given.
        tree.mount(d.name + (i % 2 == 0 ? "1" : "2"), "/media/dj/stick" + std::to_string(i),
                   i % 2 ? "exfat" : "vfat");
    }
    VelmoraTest::FakeDisk sata;
    sata.name = "sda";
    sata.major = 65;
    // Clears the default so that the disk has no USB speed, like a real SATA disk.
    sata.usbSpeed.reset();
    sata.udev = {{"ID_BUS", "ata"}};
    tree.addDisk(sata);
}

// The error goes to standard output as a JSON line, where a reader of the results finds it.
// Returning the exit status lets callers write return fail(...).
int fail(const std::string& message) {
    std::cout << json{{"error", message}}.dump() << "\n";
    return 1;
}

// --fixture followed by DIR selects the tree; with other arguments the machine's own devices are
// listed.
int enumerate(const std::vector<std::string>& args) {
    std::shared_ptr<DeviceLayer> layer;
    if (args.size() >= 2 && args[0] == "--fixture") {
        // An existing tree is used as it stands, so a hand-edited one survives repeated runs.
        // Making a new one happens before the clocks start.
        if (!fs::exists(args[1]))
            makeFixture(args[1]);
        layer = std::make_shared<SysfsTreeDeviceLayer>(args[1]);
    } else {
        layer = std::make_shared<UdevDeviceLayer>();
    }
    // From start to the first published list: the whole initial enumeration.
    const auto start = Clock::now();
    // Read before the enumerator is constructed, so its set-up counts as part of the enumeration.
    const double cpuStart = cpuMs();
    DriveEnumerator enumerator(layer);
    enumerator.start();
    // The descriptor becomes readable when a list has been published. A timeout (0) and a poll
    // error (-1) both end in the same message.
    pollfd p{enumerator.changeFd(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1)
        return fail("no drive list within 10 s");
    const auto drives = enumerator.takeDrives();
    // Both clocks are read before stop and before the JSON is built, so neither is part of the
    // figures.
    const double ms = msSince(start);
    const double cpu = cpuMs() - cpuStart;
    enumerator.stop();
    // Starts as an array so that a machine without drives prints [] and not null.
    json list = json::array();
    for (const auto& d : drives)
        list.push_back(toJSON(d));
    std::cout << json{{"drives", list}, {"enumerate_ms", ms}, {"enumerate_cpu_ms", cpu}}.dump() << "\n";
    return 0;
}

int lint(const std::string& dir) {
    const auto report = CompatibilityLinter().scan(dir, "bench", {}, std::nullopt);
    for (const auto& issue : report.issues) {
        // Both stay null unless set below: fix needs a suggested fix, and proposal needs that fix
        // to be a rename, which carries a proposed name.
        json fix = nullptr, proposal = nullptr;
        if (issue.suggestedFix) {
            fix = toString(issue.suggestedFix->fix);
            if (issue.suggestedFix->fix == SuggestedFix::Case::renameToASCII)
                proposal = issue.suggestedFix->proposed;
        }
        // File names on a stick need not be valid UTF-8, and a plain dump throws on such bytes.
        // The replace handler writes U+FFFD in their place, and the indent of -1 keeps each
        // finding on one line.
        std::cout << json{{"file", issue.fileURL.string()},
                          {"kind", caseName(issue.kind)},
                          {"severity", toString(issue.severity)},
                          {"fix", fix},
                          {"proposal", proposal},
                          {"detail", issue.detail}}
                         .dump(-1, ' ', false, json::error_handler_t::replace)
                  << "\n";
    }
    std::cout << json{{"summary",
                       {{"files", report.scannedFileCount},
                        {"issues", report.issues.size()},
                        {"scan_ms", report.scanDuration * 1000},
                        {"peak_rss_mb", peakRSSMB()}}}}
                     .dump()
              << "\n";
    return 0;
}

int volumeName(const std::string& filesystem, const std::string& name) {
    // This local hides the namespace alias fs for the rest of the function.
    const auto fs = filesystemArgFromString(filesystem);
    if (!fs)
        return fail("filesystem must be fat32 or exfat");
    // A name judged invalid is a result, not a failure: it is printed as the outcome and the exit
    // status stays 0.
    const auto outcome = VolumeNameValidator().normalise(name, *fs);
    std::cout << json{{"outcome", outcome.isOK() ? "ok" : "invalid"}, {"text", outcome.text}}.dump() << "\n";
    return 0;
}

int speed(const std::string& mount) {
    // Exceptions from the test or from waiting for it become the error line and status 1. The
    // tester is declared outside the awaited call so that it outlives the test.
    try {
        SpeedTester tester;
        const auto r = awaitDriveCheck(tester.runFullTest(mount));
        std::cout << json{{"seq_read_mbs", r.sequentialReadMBs},
                          {"seq_write_mbs", r.sequentialWriteMBs},
                          {"rand_read_mbs", r.random4KReadMBs},
                          {"rand_write_mbs", r.random4KWriteMBs},
                          {"verdict", toString(r.verdict)}}
                         .dump()
                  << "\n";
        return 0;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

int health(const std::string& mount, const std::string& mode) {
    try {
        HealthChecker checker;
        // The capacity is that of the mounted file system. fs::space throws when the path cannot
        // be queried, so it belongs inside the try block.
        const std::int64_t total = static_cast<std::int64_t>(fs::space(mount).capacity);
        // main lets through quick and full alone, so anything but full means the sampling run
        // here.
        const auto r = awaitDriveCheck(mode == "full" ? checker.runFull(mount, "bench", total)
                                                      : checker.runSampling(mount, "bench", total));
        std::cout << json{{"verified_bytes", r.verifiedCapacityBytes},
                          {"tested_bytes", r.testedCapacityBytes},
                          {"errors", r.errorsDetected},
                          {"counterfeit", r.isLikelyCounterfeit},
                          {"seconds", r.durationSeconds},
                          {"peak_rss_mb", peakRSSMB()}}
                         .dump()
                  << "\n";
        return 0;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

int pattern(std::int64_t mib, unsigned threads) {
    PatternFiller filler(threads);
    // 4 MiB, allocated once and reused, so allocation stays out of the timed loop.
    std::vector<std::uint8_t> block(4 << 20);
    const auto start = Clock::now();
    // The shift turns MiB into bytes, and done is the byte offset passed to the filler: 1024 MiB
    // takes 256 fills.
    for (std::int64_t done = 0; done < mib << 20; done += static_cast<std::int64_t>(block.size()))
        filler.fill(done, block);
    // The rate is in decimal megabytes per second: 1024 MiB is 1073.7 MB, so half a second gives
    // about 2147.
    const double seconds = msSince(start) / 1000;
    std::cout
        << json{{"pattern_mbs", static_cast<double>(mib << 20) / 1e6 / seconds}, {"threads", threads}}.dump()
        << "\n";
    return 0;
}

// Status 2 tells a wrong command line apart from a run that failed, which exits with 1.
int usage() {
    std::cerr << "usage: usb_services enumerate [--fixture DIR] | lint DIR | volume-name fat32|exfat NAME |\n"
                 "                    speed MOUNT | health MOUNT quick|full | pattern [MiB [THREADS]]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // enumerate reads its own arguments. The commands below check their argument count here, and a
    // mismatch falls through to the usage text.
    if (command == "enumerate")
        return enumerate(rest);
    if (command == "lint" && rest.size() == 1)
        return lint(rest[0]);
    if (command == "volume-name" && rest.size() == 2)
        return volumeName(rest[0], rest[1]);
    if (command == "speed" && rest.size() == 1)
        return speed(rest[0]);
    if (command == "health" && rest.size() == 2 && (rest[1] == "quick" || rest[1] == "full"))
        return health(rest[0], rest[1]);
    // The thread default applies when THREADS is left out, so giving the size alone still uses it.
    if (command == "pattern")
        return pattern(rest.empty() ? 1024 : std::stoll(rest[0]),
                       rest.size() < 2 ? PatternFiller::defaultThreads()
                                       : static_cast<unsigned>(std::stoul(rest[1])));
    return usage();
}
