#pragma once

// A USB view model on real services: a fake device tree whose mount table points at folders of
// the test, a hidden-drives store in a temporary file, and a real format-helper client whose
// service manager is scripted and whose socket is the test's.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "App/USB/USBTab.h"
#include "App/USB/USBViewModel.h"
#include "KestruneCore/Services/USB/Client/ServiceRegistrar.h"
#include "KestruneCore/Services/USB/SysfsTreeDeviceLayer.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/KeyValueStore.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/SysfsFixture.h"
#include "tests/support/TempDir.h"

namespace VelmoraTest {

// The service manager as a script: the socket unit's state, and what enabling it does.
class ScriptedRegistrar : public KestruneCore::ServiceRegistrar {
public:
    std::optional<std::string> unavailableReason() override;
    std::optional<std::string> unitFileState() override;
    void enable() override;
    void disable() override;

    void setState(std::optional<std::string> state);
    // Whether systemd runs (as the init process); it does unless told otherwise.
    void setSystemdRunning(bool running);
    // What `enable()` does next: fail with this error, or leave the unit in this state.
    void scriptEnable(std::optional<std::string> error, std::optional<std::string> stateAfter);
    int enableCalls() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> state_ = std::string("enabled");
    std::optional<std::string> enableError_;
    std::optional<std::string> stateAfterEnable_ = std::string("enabled");
    int enableCalls_ = 0;
    bool systemdRunning_ = true;
};

// A stick of the fake tree with one partition `<name>1` of the given filesystem and label.
FakeDisk stick(const std::string& name, int minor, const std::string& label = "DJSET",
               const std::string& model = "Flash Disk", std::int64_t sectors = 62'500'000,
               const std::string& fsType = "vfat");

class USBFixture {
public:
    // On a tree of its own, or on one that a helper harness shares.
    explicit USBFixture(std::filesystem::path socketPath = {}, SysfsTree* tree = nullptr,
                        KestruneCore::SpeedTester::Configuration speed = {},
                        KestruneCore::HealthChecker::Configuration health = {});
    ~USBFixture();

    // Adds the stick, mounts its partition on `mountPoint` when given, and waits until the
    // view model lists it.
    void plug(const FakeDisk& disk, const std::optional<std::filesystem::path>& mountPoint = std::nullopt);
    // Removes the stick and waits until the view model has dropped it.
    void unplug(const std::string& name);
    // Takes the mount of the stick's partition away and waits until its drive has no mount point.
    void unmount(const std::string& name);
    // A folder inside the fixture for a stick's files.
    std::filesystem::path folder(const std::string& name);
    bool listed(const std::string& id) const;

    TempDir dir;
    std::unique_ptr<SysfsTree> ownTree;
    SysfsTree* tree;
    std::shared_ptr<KestruneCore::SysfsTreeDeviceLayer> layer;
    KestruneCore::HiddenDrivesStore hidden;
    ScriptedRegistrar registrar;
    KestruneSupport::InMemoryKeyValueStore defaults;
    KestruneSupport::DebugLog log;
    std::shared_ptr<KestruneCore::FormatHelperClient> client;
    std::vector<std::filesystem::path> revealed;
    // The view model under test: the fixture's own, or that of the tab made by `makeTab()`.
    USBViewModel* vm = nullptr;

    // The environment the fixture's view model was made with.
    USBViewModel::Environment environment();
    // A USB tab on the fixture's services; it replaces the fixture's own view model.
    std::unique_ptr<USBTab> makeTab();

private:
    KestruneCore::SpeedTester::Configuration speed_;
    KestruneCore::HealthChecker::Configuration health_;
    std::unique_ptr<USBViewModel> ownVM_;
};

// Runs the event loop until the view model's jobs on `id` have all ended.
bool waitForJobs(USBViewModel& vm, const std::string& id, double seconds = 30);

} // namespace VelmoraTest
