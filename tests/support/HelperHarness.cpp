#include "tests/support/HelperHarness.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "KestruneSupport/FileHashing.h"

namespace fs = std::filesystem;
using namespace KestruneCore;
using namespace VelmoraFormatHelper;

namespace VelmoraTest {

// The server thread writes while the test reads, so access to the lines goes through the mutex.
void RecordingLog::write(std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
}

// Returns a copy, which the caller can walk through while new lines still arrive.
std::vector<std::string> RecordingLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool RecordingLog::has(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

// Keeps the order of the log, not of the prefixes, and the break adds a line once even if several
// prefixes fit it.
std::vector<std::string> RecordingLog::linesStartingWith(const std::vector<std::string>& prefixes) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
        for (const auto& p : prefixes)
            if (line.rfind(p, 0) == 0) {
                out.push_back(line);
                break;
            }
    return out;
}

bool ScriptedAuthority::checkAuthorization(const ProcessSubject& subject, const std::string& actionID) {
    {
        std::lock_guard lock(mutex_);
        asked.push_back(subject);
        actions.push_back(actionID);
    }
    // Runs after the question is recorded and before the answer is read, so the hook can still
    // change the answer. The mutex is already free, so a hook that needs it does not block itself.
    if (during)
        during();
    switch (answer.load()) {
    case Answer::yes:
        return true;
    case Answer::no:
        return false;
    case Answer::error:
        // Leaves the switch for the throw below, which stands for an authority that cannot be
        // asked, as opposed to one that refuses.
        break;
    }
    throw AuthorityError("org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable");
}

namespace {
const fs::path& testProgram() {
    static const fs::path path = fs::read_symlink("/proc/self/exe");
    return path;
}
const std::string& testProgramHash() {
    // Kept for the life of the process, so the whole program file is read and hashed only once.
    static const std::string hash = KestruneSupport::sha256HexOfFile(testProgram());
    return hash;
}
} // namespace

ClientRequirement testProgramRequirement(const fs::path& folder) {
    const fs::path record = folder / "velmora.sha256";
    // The temporary stream closes at the end of this statement, so the hash is in the file before
    // anyone reads the record.
    std::ofstream(record) << testProgramHash();
    fs::permissions(record, fs::perms(0644));
    return {testProgram(), record, "/proc"};
}

std::string testProgramUnusable() {
    struct stat st {};
    if (::stat(testProgram().c_str(), &st) != 0)
        return "the test program cannot be inspected";
    // Mode 0755 with owner root passes; 0775 fails on the group's write bit. An empty result means
    // the program can be used.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "the caller check needs a root-owned test program that only root may write (build and run the "
               "tests as root)";
    return {};
}

KestruneSupport::UniqueFd listenOnSocket(const fs::path& path) {
    KestruneSupport::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is left out of the copy, so the path always ends in a
    // zero byte.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 16) != 0)
        throw std::runtime_error("cannot listen on " + path.string() + ": " + std::strerror(errno));
    return fd;
}

void HarnessDiskNodes::add(const std::string& name, fs::path node, fs::path image, std::uint32_t sectorSize) {
    disks_[name] = {std::move(node), std::move(image), sectorSize};
}

fs::path HarnessDiskNodes::wholeDisk(const std::string& name) {
    const auto it = disks_.find(name);
    // An unknown disk gives a path that should not exist instead of an exception, so the failure
    // shows up where the node is used.
    return it != disks_.end() ? it->second.node : fs::path("/nonexistent-disk") / name;
}

fs::path HarnessDiskNodes::firstPartition(const std::string& name, int, std::uint64_t startByte,
                                          std::uint64_t lengthBytes) {
    const auto it = disks_.find(name);
    if (it == disks_.end() || it->second.image.empty())
        throw DiskToolError("no partition nodes for " + name + " in this harness");
    // The loop device covers just the partition's byte range of the image, so its node starts at
    // the partition's first byte.
    auto loop = std::make_unique<LoopDevice>(
        it->second.image, LoopDevice::Options{startByte, lengthBytes, it->second.sectorSize});
    if (!loop->ok())
        throw DiskToolError(loop->whyNot());
    // Read before the move, which leaves `loop` null. partitions_ then owns the device, which
    // would otherwise be destroyed on return.
    const fs::path node = loop->node();
    partitions_.push_back(std::move(loop));
    return node;
}

std::vector<fs::path> HarnessDiskNodes::partitionNodes() const {
    std::vector<fs::path> out;
    for (const auto& p : partitions_)
        out.push_back(p->node());
    return out;
}

FakeDisk HelperHarness::usbStick(const std::string& name, int minor, std::int64_t sectors) {
    FakeDisk d;
    d.name = name;
    d.minor = minor;
    d.sectors = sectors;
    d.udev = {{"ID_BUS", "usb"}, {"ID_PART_TABLE_TYPE", "dos"}};
    d.partitions = {{1, {{"ID_FS_TYPE", "vfat"}}}};
    return d;
}

// The parts build on one another: the tree lies in dir, the layer reads the tree, and the check
// and service use the members before them. Members are initialised in the order of their
// declaration, so that order has to match these dependencies.
HelperHarness::HelperHarness(Options options)
    : tree(dir.path() / "root"), layer(tree.root()), requirement(testProgramRequirement(dir.path())),
      check(requirement, authority, log), service({layer, nodes, log, options.tools, {}}),
      socketPath(dir.path() / "helper.sock") {
    // As the daemon does at start: a tool that exits before reading its input gives EPIPE, not a
    // signal that ends the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The socket listens before the thread starts, so a client that connects early waits in the
    // queue instead of being refused.
    listener_ = listenOnSocket(socketPath);
    server_ = std::make_unique<HelperServer>(listener_.get(), check, service, log, options.server);
    thread_ = std::thread([this] { server_->run(); });
}

HelperHarness::~HelperHarness() {
    // The server must be told to stop before the join, which waits for run() to return, and both
    // come before the members it uses are destroyed.
    server_->stop();
    thread_.join();
}

std::string HelperHarness::exchange(std::string_view request) {
    KestruneSupport::UniqueFd connection =
        connectToHelper(socketPath, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    writeHelperMessage(connection.get(), request, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // The reply gets two minutes where connecting and sending get five seconds each, because the
    // work is done before the answer arrives.
    return readHelperMessage(connection.get(), std::chrono::steady_clock::now() + std::chrono::minutes(2));
}

FormatResult HelperHarness::format(const FormatRequest& request) {
    return decodeFormatResult(exchange(encodeRequest(request)));
}

VerificationResult HelperHarness::verify(const VerifyRequest& request) {
    return decodeVerificationResult(exchange(encodeRequest(request)));
}

} // namespace VelmoraTest
