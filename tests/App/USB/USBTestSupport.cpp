/*
 * Lets tests plug, unmount and unplug fake sticks and see a real view model react, with no
 * hardware or systemd. Plugging, unplugging and unmounting share one order: change the tree, post
 * the matching event to the layer, then run the event loop until the view model shows the change.
 * A wait that runs out after 30 seconds records a non-fatal failure, so the test carries on. Tests
 * reach the model through `vm`, which points at the fixture's own model or into a tab made later.
 */
#include "tests/App/USB/USBTestSupport.h"

#include <cctype>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "KestruneSupport/SystemBus.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace VelmoraTest {

std::optional<std::string> ScriptedRegistrar::unavailableReason() {
    std::lock_guard lock(mutex_);
    if (systemdRunning_)
        return std::nullopt;
    return "systemd is not the init process";
}

void ScriptedRegistrar::setSystemdRunning(bool running) {
    std::lock_guard lock(mutex_);
    systemdRunning_ = running;
}

std::optional<std::string> ScriptedRegistrar::unitFileState() {
    std::lock_guard lock(mutex_);
    return state_;
}

// The call is counted before a scripted error is thrown, so failed attempts show in the count and
// leave the state as it was. The script is not used up: the same outcome repeats until
// `scriptEnable()` replaces it.
void ScriptedRegistrar::enable() {
    std::lock_guard lock(mutex_);
    ++enableCalls_;
    if (enableError_)
        throw KestruneSupport::BusError("org.freedesktop.DBus.Error.AccessDenied", 13, *enableError_);
    state_ = stateAfterEnable_;
}

void ScriptedRegistrar::disable() {
    std::lock_guard lock(mutex_);
    state_ = "disabled";
}

void ScriptedRegistrar::setState(std::optional<std::string> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

// A given error wins over `stateAfter`. Both values are replaced together, so passing no error
// also clears an earlier one.
void ScriptedRegistrar::scriptEnable(std::optional<std::string> error,
                                     std::optional<std::string> stateAfter) {
    std::lock_guard lock(mutex_);
    enableError_ = std::move(error);
    stateAfterEnable_ = std::move(stateAfter);
}

int ScriptedRegistrar::enableCalls() const {
    std::lock_guard lock(mutex_);
    return enableCalls_;
}

namespace {

// udev's way of writing a text into the database: \xHH for everything but letters and digits.
std::string udevEscaped(const std::string& text) {
    std::string out;
    // The bytes must be unsigned: `isalnum` is undefined for negative values, which a plain char
    // can hold in UTF-8 text. "Flash Disk" comes out as `Flash\x20Disk`.
    for (unsigned char c : text)
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
    return out;
}

} // namespace

FakeDisk stick(const std::string& name, int minor, const std::string& label, const std::string& model,
               std::int64_t sectors, const std::string& fsType) {
    FakeDisk d;
    d.name = name;
    d.minor = minor;
    d.sectors = sectors;
    d.usbSpeed = "5000";
    d.udev = {{"ID_BUS", "usb"},
              {"ID_VENDOR_ENC", "Generic"},
              {"ID_MODEL_ENC", udevEscaped(model)},
              {"ID_PART_TABLE_TYPE", "dos"}};
    std::map<std::string, std::string> partition = {{"ID_FS_TYPE", fsType}, {"ID_PART_ENTRY_TYPE", "0xc"}};
    // An empty label leaves the key out altogether, and `plug()` then does not wait for a volume
    // name.
    if (!label.empty())
        partition["ID_FS_LABEL_ENC"] = udevEscaped(label);
    // The partition is number 1, which is why the fixture mounts and unmounts `name + "1"`. With
    // the default 62,500,000 sectors it is 62,497,952 long.
    d.partitions = {{1, partition, sectors - 2048}};
    return d;
}

USBFixture::USBFixture(fs::path socketPath, SysfsTree* sharedTree, SpeedTester::Configuration speed,
                       HealthChecker::Configuration health)
    : hidden(dir / "excluded-drives.json"), log({dir / "logs", {}, false}), speed_(speed), health_(health) {
    ensureQtApplication();
    // `tree` is a plain pointer either way, so a shared tree has to outlive the fixture.
    if (!sharedTree) {
        ownTree = std::make_unique<SysfsTree>(dir / "root");
        sharedTree = ownTree.get();
    }
    tree = sharedTree;
    // A layer of its own even on a shared tree: reading the mount table takes the layer's
    // notification, which another reader (the helper) must not take from the view model.
    layer = std::make_shared<SysfsTreeDeviceLayer>(tree->root());
    client = std::make_shared<FormatHelperClient>(FormatHelperClient::Environment{
        registrar, defaults, log, socketPath.empty() ? dir / "no-helper.sock" : socketPath, dir / "helper"});
    // Comes last because `environment()` hands out the layer and the client, which must exist by
    // now.
    ownVM_ = std::make_unique<USBViewModel>(environment());
    vm = ownVM_.get();
}

USBFixture::~USBFixture() {
    ownVM_.reset();
}

USBViewModel::Environment USBFixture::environment() {
    USBViewModel::Environment env;
    env.deviceLayer = layer;
    env.hiddenDrives = &hidden;
    env.helperClient = client;
    env.speedTest = speed_;
    env.healthCheck = health_;
    // Records the path, so a test can check what would have been revealed. The callback captures
    // the fixture, so no model or tab may outlive it.
    env.reveal = [this](const fs::path& file) { revealed.push_back(file); };
    return env;
}

std::unique_ptr<USBTab> USBFixture::makeTab() {
    ownVM_.reset();
    auto tab = std::make_unique<USBTab>(environment());
    // From here `plug()` and the other waits watch the tab's model, so `vm` is valid just as long
    // as the tab lives.
    vm = &tab->viewModel();
    return tab;
}

void USBFixture::plug(const FakeDisk& disk, const std::optional<fs::path>& mountPoint) {
    tree->addDisk(disk);
    if (mountPoint) {
        fs::create_directories(*mountPoint);
        tree->mount(disk.name + "1", *mountPoint, "vfat");
    }
    // Posted after the tree and the mount are complete, since the event prompts the model to read
    // them.
    layer->postDeviceEvent({DeviceEvent::Action::add, disk.name});
    if (mountPoint)
        layer->postMountChange();
    // A listing read while the tree was still being written may lack the label: wait for the
    // whole disk.
    const bool labelled =
        !disk.partitions.empty() && disk.partitions.front().udev.count("ID_FS_LABEL_ENC") > 0;
    processEventsUntil(
        [&] {
            // Both sides must agree on having a mount point, so a stick plugged without one is
            // also waited for correctly.
            const auto d = vm->drive(disk.name);
            return d && d->mountURL.has_value() == mountPoint.has_value() &&
                   (!labelled || (d->volumeName && !d->volumeName->empty()));
        },
        30) ||
        (ADD_FAILURE() << "the view model never listed " << disk.name, true);
}

void USBFixture::unplug(const std::string& name) {
    tree->unmount(name + "1");
    tree->removeDisk(name);
    layer->postDeviceEvent({DeviceEvent::Action::remove, name});
    processEventsUntil([&] { return !listed(name); }, 30) ||
        (ADD_FAILURE() << "the view model still lists " << name, true);
}

void USBFixture::unmount(const std::string& name) {
    tree->unmount(name + "1");
    layer->postMountChange();
    processEventsUntil(
        [&] {
            // The drive must still be listed; one that vanished would not count as unmounted.
            const auto d = vm->drive(name);
            return d && !d->mountURL;
        },
        30) ||
        (ADD_FAILURE() << name << " kept its mount point", true);
}

fs::path USBFixture::folder(const std::string& name) {
    return dir / ("media-" + name);
}

bool USBFixture::listed(const std::string& id) const {
    return vm->drive(id).has_value();
}

// Returns false on timeout, so callers should assert the result. Start the job first: an idle
// drive meets the condition at once.
bool waitForJobs(USBViewModel& vm, const std::string& id, double seconds) {
    return processEventsUntil(
        [&] {
            const DriveState s = vm.state(id);
            return !s.isRunningSpeedTest && !s.isLinting && !s.isHealthChecking && !s.isFormatting;
        },
        seconds);
}

} // namespace VelmoraTest
