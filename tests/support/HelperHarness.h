#pragma once

// The daemon's library assembled around fixtures: a fake sysfs tree for the drive rules, disk
// nodes that are image files or loop devices, a scripted polkit, a recording log, and the
// helper's server on a real socket in a temporary folder. The test program itself plays the
// installed program: its own path and SHA-256 are what the caller check requires.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KestruneCore/Services/USB/SysfsTreeDeviceLayer.h"
#include "VelmoraFormatHelper/ClientCheck.h"
#include "VelmoraFormatHelper/FormatHelperService.h"
#include "VelmoraFormatHelper/HelperServer.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/SysfsFixture.h"
#include "tests/support/TempDir.h"

namespace VelmoraTest {

class RecordingLog : public VelmoraFormatHelper::HelperLog {
public:
    void write(std::string_view message) override;
    std::vector<std::string> lines() const;
    // Whether some line contains `fragment`.
    bool has(std::string_view fragment) const;
    // The lines that start with one of `prefixes`, in order.
    std::vector<std::string> linesStartingWith(const std::vector<std::string>& prefixes) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ScriptedAuthority : public VelmoraFormatHelper::Authority {
public:
    enum class Answer { yes, no, error };
    bool checkAuthorization(const VelmoraFormatHelper::ProcessSubject& subject,
                            const std::string& actionID) override;

    std::atomic<Answer> answer{Answer::yes};
    // Runs inside the check (on the connection's thread, outside the lock), to change the world
    // while the authority "asks the user". Set it before the first connection.
    std::function<void()> during;
    // What was asked, in order; read them once the connections are answered.
    std::vector<VelmoraFormatHelper::ProcessSubject> asked;
    std::vector<std::string> actions;

private:
    std::mutex mutex_;
};

// A Unix stream socket listening at `path` (its credentials are the calling process's).
// Throws std::runtime_error.
KestruneSupport::UniqueFd listenOnSocket(const std::filesystem::path& path);

// The test program as the installed program; the recorded hash is written into `folder`.
VelmoraFormatHelper::ClientRequirement testProgramRequirement(const std::filesystem::path& folder);
// Why the caller check cannot pass for the test program here; empty when it can.
std::string testProgramUnusable();

// Disk nodes of the harness: names map to image files or loop devices; the first partition of
// a loop-backed disk becomes a second loop device at the partition's offset (the machine's loop
// devices scan no partitions).
class HarnessDiskNodes : public VelmoraFormatHelper::DiskNodes {
public:
    void add(const std::string& name, std::filesystem::path node, std::filesystem::path image = {},
             std::uint32_t sectorSize = 512);
    std::filesystem::path wholeDisk(const std::string& name) override;
    std::filesystem::path firstPartition(const std::string& name, int exclusiveFd, std::uint64_t startByte,
                                         std::uint64_t lengthBytes) override;
    // The partition loops attached so far, oldest first.
    std::vector<std::filesystem::path> partitionNodes() const;

private:
    struct Disk {
        std::filesystem::path node;
        std::filesystem::path image;
        std::uint32_t sectorSize = 512;
    };
    std::map<std::string, Disk> disks_;
    std::vector<std::unique_ptr<LoopDevice>> partitions_;
};

class HelperHarness {
public:
    struct Options {
        VelmoraFormatHelper::DiskToolPaths tools = {};
        VelmoraFormatHelper::HelperServer::Options server = {};
    };
    explicit HelperHarness(Options options);
    HelperHarness() : HelperHarness(Options()) {}
    ~HelperHarness();

    // A whole USB stick of the fake tree, its node the shared image unless mapped otherwise.
    static FakeDisk usbStick(const std::string& name, int minor, std::int64_t sectors = 62'500'000);

    // One raw request over the socket; the reply bytes. Throws HelperTransportError.
    std::string exchange(std::string_view request);
    KestruneCore::FormatResult format(const KestruneCore::FormatRequest& request);
    KestruneCore::VerificationResult verify(const KestruneCore::VerifyRequest& request);

    TempDir dir;
    SysfsTree tree;
    KestruneCore::SysfsTreeDeviceLayer layer;
    HarnessDiskNodes nodes;
    RecordingLog log;
    ScriptedAuthority authority;
    VelmoraFormatHelper::ClientRequirement requirement;
    VelmoraFormatHelper::ClientCheck check;
    VelmoraFormatHelper::FormatHelperService service;
    std::filesystem::path socketPath;

private:
    std::unique_ptr<VelmoraFormatHelper::HelperServer> server_;
    KestruneSupport::UniqueFd listener_;
    std::thread thread_;
};

} // namespace VelmoraTest
