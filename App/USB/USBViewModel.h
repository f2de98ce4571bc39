#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>

#include "App/Shared/JobWatcher.h"
#include "App/USB/DriveState.h"
#include "KestruneCore/Models/USB/FormatPreset.h"
#include "KestruneCore/Models/USB/USBDrive.h"
#include "KestruneCore/Services/USB/Client/FormatHelperClient.h"
#include "KestruneCore/Services/USB/DeviceLayer.h"
#include "KestruneCore/Services/USB/FormatCoordinator.h"
#include "KestruneCore/Services/USB/HiddenDrivesStore.h"
#include "KestruneCore/Services/USB/Jobs/HealthChecker.h"
#include "KestruneCore/Services/USB/Jobs/SpeedTester.h"
#include "KestruneSupport/UUID.h"

class QSocketNotifier;

namespace KestruneCore {
class DriveEnumerator;
class CompatibilityLinter;
} // namespace KestruneCore

// The USB tab's model, on the GUI thread: the attached drives less the hidden ones, the
// selection, and per drive the state of its four jobs (speed test, audit, health check,
// format). The services do the work on their own threads; results come back queued onto the
// GUI thread (the drive checks through a JobWatcher), so nothing here needs a lock.
class USBViewModel : public QObject {
    Q_OBJECT
public:
    // One lint finding waiting for the user's choice of where to fix it.
    struct PendingFix {
        enum class FixTarget { usbOnly, ask, sourceLibrary };
        KestruneSupport::UUID id;
        KestruneCore::CompatibilityIssue issue;
        FixTarget target = FixTarget::ask;
    };

    // The drive a format sheet was opened for: its id, identity and hardware serial, taken when
    // the sheet opened.
    struct PinnedDrive {
        std::string id;
        KestruneCore::HiddenDriveIdentity identity;
        std::optional<std::string> hardwareSerial = std::nullopt;

        static PinnedDrive of(const KestruneCore::USBDrive& drive) {
            return {drive.id, drive.hideIdentity(), drive.hardwareSerial};
        }
        bool isDrive(const KestruneCore::USBDrive& drive) const {
            return drive.id == id && drive.hideIdentity() == identity &&
                   drive.hardwareSerial == hardwareSerial;
        }
    };

    struct Environment {
        // Where drives come from: udev on a running system, a fixture tree in tests.
        std::shared_ptr<KestruneCore::DeviceLayer> deviceLayer;
        // The process-wide store unless given.
        KestruneCore::HiddenDrivesStore* hiddenDrives = nullptr;
        // The window's client of the format helper; the view model only formats through it.
        std::shared_ptr<KestruneCore::FormatHelperClient> helperClient;
        KestruneCore::SpeedTester::Configuration speedTest = {};
        KestruneCore::HealthChecker::Configuration healthCheck = {};
        // Shows a file selected in the file manager.
        std::function<void(const std::filesystem::path&)> reveal;
    };

    explicit USBViewModel(Environment environment, QObject* parent = nullptr);
    ~USBViewModel() override;

    const std::vector<KestruneCore::USBDrive>& drives() const { return drives_; }
    const std::optional<std::string>& selectedDriveID() const { return selectedDriveID_; }
    void setSelectedDriveID(std::optional<std::string> id);
    KestruneCore::HiddenDrivesStore& hiddenDrives() { return *hiddenDrives_; }
    const std::shared_ptr<KestruneCore::FormatHelperClient>& helperClient() const {
        return env_.helperClient;
    }
    int pluggedHiddenCount() const { return pluggedHiddenCount_; }
    std::optional<KestruneCore::USBDrive> selectedDrive() const;
    // The drive listed under `id`, if any.
    std::optional<KestruneCore::USBDrive> drive(const std::string& id) const;

    // A drive's job state; `DriveState()` when it has none.
    DriveState state(const std::string& id) const;
    DriveState stateForSelected() const;
    bool isRunningSpeedTest() const { return stateForSelected().isRunningSpeedTest; }
    std::optional<KestruneCore::SpeedTestResult> speedResult() const {
        return stateForSelected().speedResult;
    }
    std::optional<std::string> speedError() const { return stateForSelected().speedError; }
    bool isLinting() const { return stateForSelected().isLinting; }
    std::shared_ptr<const KestruneCore::CompatibilityReport> compatReport() const {
        return stateForSelected().compatReport;
    }
    std::optional<std::string> compatError() const { return stateForSelected().compatError; }
    bool isHealthChecking() const { return stateForSelected().isHealthChecking; }
    std::optional<KestruneCore::HealthCheckResult> healthResult() const {
        return stateForSelected().healthResult;
    }
    std::optional<std::string> healthError() const { return stateForSelected().healthError; }
    bool isFormatting() const { return stateForSelected().isFormatting; }
    std::optional<KestruneCore::FormatResult> formatResult() const { return stateForSelected().formatResult; }
    std::optional<std::string> formatError() const { return stateForSelected().formatError; }

    const std::optional<PendingFix>& pendingFix() const { return pendingFix_; }
    void setPendingFix(std::optional<PendingFix> fix);
    bool isShowingFormatSheet() const { return isShowingFormatSheet_; }
    void setShowingFormatSheet(bool showing);
    bool isShowingHelperApproval() const { return isShowingHelperApproval_; }
    void setShowingHelperApproval(bool showing);

    void hide(const KestruneCore::USBDrive& drive);
    void restore(const KestruneCore::HiddenDriveIdentity& identity);

    // Jobs on the selected drive; each returns at once. A job already running on the drive,
    // no selection or an unmounted drive: nothing happens.
    void runSpeedTest();
    void runLinter();
    void runHealthCheck(KestruneCore::HealthMode mode);
    void cancelHealthCheck();

    // Asks the helper's status off the GUI thread, then raises the format sheet's flag when the
    // helper is enabled and the approval sheet's otherwise.
    void presentFormatSheet();
    // Formats the pinned drive, never another one: a pinned drive that is no longer listed with
    // the same identity and hardware serial is refused without contacting the helper. The
    // outcome is written into that drive's state; `formatFinished` tells when. While the drive
    // is being formatted already, the running format is left alone and `formatNotStarted` says so.
    void runFormat(const KestruneCore::FormatPreset& preset, const std::string& volumeName,
                   const PinnedDrive& target);

    void requestFix(const KestruneCore::CompatibilityIssue& issue);
    void applyFix(const PendingFix& fix, PendingFix::FixTarget target);

    // Renames `file` to `newName` in its own folder without replacing anything; the reason when
    // it did not. The name must be one path component: not empty, not "." or "..", without "/"
    // or NUL, at most 255 bytes.
    static std::optional<std::string> renameInFolder(const std::filesystem::path& file,
                                                     const std::string& newName);

signals:
    void drivesChanged();
    void selectionChanged();
    void driveStatesChanged();
    void pendingFixChanged();
    void sheetFlagsChanged();
    void formatFinished(const QString& driveID);
    void formatNotStarted(const QString& driveID, const QString& reason);
    // A fix's rename (successful or not) has been done and its audit started.
    void fixApplied();

private:
    void onDrivesPublished();
    void applyDriveUpdate(const std::vector<KestruneCore::USBDrive>& drives,
                          const KestruneCore::HiddenDrivesStore::HiddenSet& hidden);
    void mutate(const std::string& id, const std::function<void(DriveState&)>& change);
    // What one kind of drive check writes in a drive's state.
    template <class Result> struct CheckFields {
        bool DriveState::*running;
        std::optional<Result> DriveState::*result;
        std::optional<std::string> DriveState::*error;
    };
    template <class Result> using CheckWatcher = JobWatcher<KestruneCore::DriveCheckOutcome<Result>>;
    // The checks running on one drive.
    struct DriveChecks {
        std::unique_ptr<CheckWatcher<KestruneCore::SpeedTestResult>> speed;
        std::unique_ptr<CheckWatcher<KestruneCore::HealthCheckResult>> health;
    };
    // Clears the drive's last result and error of this kind, marks it running and follows the
    // check to its end.
    template <class Result>
    void follow(const std::string& id, CheckFields<Result> fields,
                std::unique_ptr<CheckWatcher<Result>>& slot,
                std::shared_ptr<KestruneCore::DriveCheckChannel<Result>> check);
    void startLinter(bool keepFixError);
    void finishFormat(const std::string& id);
    void renameOnUSB(const std::filesystem::path& file, const std::string& newName);

    Environment env_;
    std::vector<KestruneCore::USBDrive> drives_;
    std::optional<std::string> selectedDriveID_;
    KestruneCore::HiddenDrivesStore* hiddenDrives_;
    int pluggedHiddenCount_ = 0;
    std::map<std::string, DriveState> driveStates_;
    std::map<std::string, DriveChecks> checks_;
    std::optional<PendingFix> pendingFix_;
    bool isShowingFormatSheet_ = false;
    bool isShowingHelperApproval_ = false;

    std::shared_ptr<KestruneCore::SpeedTester> speedTester_;
    std::shared_ptr<KestruneCore::CompatibilityLinter> linter_;
    std::shared_ptr<KestruneCore::HealthChecker> healthChecker_;
    KestruneCore::FormatCoordinator coordinator_;
    std::unique_ptr<KestruneCore::DriveEnumerator> enumerator_;
    std::vector<KestruneCore::USBDrive> enumeratorDrives_;
    QSocketNotifier* notifier_ = nullptr;
    KestruneCore::Observable<KestruneCore::HiddenDrivesStore::HiddenSet>::Subscription hiddenSink_;
    // Asked to stop when the model goes: audits and the waits for format replies.
    std::stop_source closing_;
};
