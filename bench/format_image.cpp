// The format helper's road on an image file, run by hand as root:
//
//   format_image IMAGE --fs fat32|exfat --label NAME [--cluster BYTES] [--sector-size 512|4096]
//
// IMAGE goes on a loop device posing as the USB stick "sdx" of a fake device tree, and the
// helper's service partitions, formats and verifies it (partition 1 is a second loop device at
// its offset, as loop devices scan no partitions). Then a refusal is timed, in the service and
// through the helper's socket with its caller check, and the real daemon's peak memory is read
// after it served a few connections. Prints one JSON line; failures print {"error": …} and exit 1.

#include "KestruneCore/Services/USB/SysfsTreeDeviceLayer.h"
#include "VelmoraFormatHelper/FormatHelperService.h"
#include "tests/support/HelperHarness.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/SysfsFixture.h"
#include "tests/support/TempDir.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KestruneCore;
using namespace VelmoraFormatHelper;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The helper's lines with the moment each was written: the steps are timed from them.
class TimingLog : public HelperLog {
public:
    void write(std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({Clock::now(), std::string(message)});
    }
    // When the first line starting with `start` was written, and the first after it starting
    // with `end` (nullopt where there was none).
    std::optional<std::pair<Clock::time_point, Clock::time_point>> step(const std::string& start,
                                                                        const std::string& end) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i].text.rfind(start, 0) != 0)
                continue;
            for (std::size_t j = i + 1; j < lines_.size(); ++j)
                if (lines_[j].text.rfind(end, 0) == 0)
                    return std::pair{lines_[i].at, lines_[j].at};
        }
        return std::nullopt;
    }

private:
    struct Line {
        Clock::time_point at;
        std::string text;
    };
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

[[noreturn]] void fail(const std::string& message) {
    std::cout << json{{"error", message}}.dump() << std::endl;
    std::exit(1);
}

// Formats IMAGE and returns the step figures.
json formatImage(const fs::path& image, FilesystemArg filesystem, const std::string& label,
                 std::int64_t cluster, std::uint32_t sectorSize) {
    VelmoraTest::LoopDevice disk(image, {0, 0, sectorSize});
    if (!disk.ok())
        fail(disk.whyNot());
    VelmoraTest::TempDir dir;
    VelmoraTest::SysfsTree tree(dir / "root");
    VelmoraTest::FakeDisk stick = VelmoraTest::HelperHarness::usbStick(
        "sdx", 240, static_cast<std::int64_t>(fs::file_size(image) / 512));
    stick.partitions.clear();
    stick.logicalBlockSize = std::to_string(sectorSize);
    tree.addDisk(stick);
    SysfsTreeDeviceLayer layer(tree.root());
    VelmoraTest::HarnessDiskNodes nodes;
    nodes.add("sdx", disk.node(), image, sectorSize);
    TimingLog log;
    FormatHelperService service({layer, nodes, log});

    const auto started = Clock::now();
    const FormatResult r = service.format({"sdx", filesystem, label, cluster}, [] { return true; });
    const auto finished = Clock::now();
    const auto partitioned = log.step("runProcess: /usr/sbin/sfdisk", "runProcess: exit=");
    const auto made = log.step("runProcess: /usr/sbin/mkfs", "runProcess: exit=");
    auto ms = [](const auto& step) { return step ? msBetween(step->first, step->second) : -1.0; };
    json out = {{"fs", toString(filesystem)},
                {"label", label},
                {"partition_ms", ms(partitioned)},
                {"mkfs_ms", ms(made)},
                // From mkfs's end: reading the two sectors back and checking them.
                {"verify_ms", made ? msBetween(made->second, finished) : -1.0},
                {"total_ms", msBetween(started, finished)},
                {"passed", r.success && r.verification && r.verification->passed}};
    if (r.error)
        out["error"] = *r.error;
    return out;
}

// The median and slowest of many refusals in the service (the drive rules on a SATA disk), and one through
// the helper's socket including its caller check (polkit stubbed: it would wait for a person).
json refusalFigures() {
    VelmoraTest::HelperHarness h;
    VelmoraTest::FakeDisk sata = VelmoraTest::HelperHarness::usbStick("sda", 0);
    sata.usbSpeed.reset();
    sata.udev["ID_BUS"] = "ata";
    h.tree.addDisk(sata);
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
        const auto started = Clock::now();
        const auto r = h.service.format({"sda", FilesystemArg::exfat, "Velmora", 0}, [] { return true; });
        times.push_back(msBetween(started, Clock::now()));
        if (r.success)
            fail("the SATA disk was not refused");
    }
    std::sort(times.begin(), times.end());
    double roundTrip = 0;
    for (int i = 0; i < 5; ++i) {
        const auto started = Clock::now();
        h.format({"sda", FilesystemArg::exfat, "Velmora", 0});
        roundTrip = std::max(roundTrip, msBetween(started, Clock::now()));
    }
    return {{"refusal_median_ms", times[times.size() / 2]},
            {"refusal_max_ms", times.back()},
            {"refusal_socket_max_ms", roundTrip}};
}

// The daemon's peak resident memory after it served (and refused) a few connections.
double daemonPeakRSSMB() {
    VelmoraTest::TempDir dir;
    const fs::path socketPath = dir / "helper.sock";
    KestruneSupport::UniqueFd listener = VelmoraTest::listenOnSocket(socketPath);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(listener.get(), 3);
        ::fcntl(3, F_SETFD, 0); // dup2 onto itself keeps close-on-exec
        std::string fds = "LISTEN_FDS=1", owner = "LISTEN_PID=" + std::to_string(::getpid());
        char* env[] = {fds.data(), owner.data(), nullptr};
        char* argv[] = {const_cast<char*>(VELMORA_HELPER_DAEMON), nullptr};
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDERR_FILENO);
        ::execve(VELMORA_HELPER_DAEMON, argv, env);
        ::_exit(127);
    }
    const std::string request = encodeRequest(FormatRequest{"sdb", FilesystemArg::fat32, "DJSET1", 0});
    for (int i = 0; i < 5; ++i) {
        try {
            KestruneSupport::UniqueFd c = connectToHelper(socketPath, Clock::now() + std::chrono::seconds(5));
            writeHelperMessage(c.get(), request, Clock::now() + std::chrono::seconds(5));
            readHelperMessage(c.get(), Clock::now() + std::chrono::seconds(30));
        } catch (const HelperTransportError&) {
            // refused: the benchmark is not the installed program
        }
    }
    double peak = -1;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            peak = std::stod(line.substr(6)) / 1024.0;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return peak;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        fail("usage: format_image IMAGE --fs fat32|exfat --label NAME [--cluster BYTES] [--sector-size N]");
    const fs::path image = argv[1];
    std::optional<FilesystemArg> filesystem;
    std::string label;
    std::int64_t cluster = 0;
    std::uint32_t sectorSize = 512;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--fs")
            filesystem = filesystemArgFromString(value);
        else if (key == "--label")
            label = value;
        else if (key == "--cluster")
            cluster = std::stoll(value);
        else if (key == "--sector-size")
            sectorSize = static_cast<std::uint32_t>(std::stoul(value));
        else
            fail("unknown option " + key);
    }
    if (!filesystem)
        fail("--fs must be fat32 or exfat");
    if (::geteuid() != 0)
        fail("run as root: the benchmark attaches loop devices");
    if (!fs::is_regular_file(image))
        fail("no image file at " + image.string() + " (make one with: truncate -s 64G IMAGE)");

    json out = formatImage(image, *filesystem, label, cluster, sectorSize);
    out.update(refusalFigures());
    out["daemon_peak_rss_mb"] = daemonPeakRSSMB();
    std::cout << out.dump() << std::endl;
    return out["passed"].get<bool>() ? 0 : 1;
}
