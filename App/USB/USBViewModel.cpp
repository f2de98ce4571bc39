/*
 * Keeps the visible drives and one DriveState per drive id, and starts the jobs that fill those
 * states. Drive lists come in when the enumerator's descriptor turns readable, are filtered by the
 * hidden set and then settle the selection. A job takes the selected or pinned drive, sets its
 * running flag, works in the background and writes its outcome to the id it started with, even if
 * the selection has moved on. Those writes go through mutate, which emits driveStatesChanged, and
 * the running flags also block a second start. Fixes end in a new audit, so the report follows the
 * files.
 */
#include "App/USB/USBViewModel.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <QSocketNotifier>
#include <fmt/format.h>

#include "App/Shared/FileRevealer.h"
#include "App/Shared/OffThread.h"
#include "App/USB/BackgroundCall.h"
#include "KestruneCore/Services/USB/DriveEnumerator.h"
#include "KestruneCore/Services/USB/HelperTransport.h"
#include "KestruneCore/Services/USB/Jobs/CompatibilityLinter.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/FileErrorText.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileMoves.h"
#include "KestruneSupport/Unicode.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

// Only a failed connection leaves out the advice to check the drive, since no request got through.
// In the other cases the helper may already have begun, so the drive's condition is unknown. The
// last three kinds share the text after the switch.
std::string helperTransportText(HelperTransportError::Kind kind) {
    switch (kind) {
    case HelperTransportError::Kind::connectFailed:
        return "The format helper could not be reached. Open Format Drive\u2026 again to check that it is "
               "approved, then try again.";
    case HelperTransportError::Kind::timedOut:
        return "The format helper did not answer in time. Check the drive in your file manager before using "
               "it, then try again.";
    case HelperTransportError::Kind::closed:
    case HelperTransportError::Kind::tooLarge:
    case HelperTransportError::Kind::io:
        break;
    }
    return "The connection to the format helper broke off. Check the drive in your file manager before using "
           "it, then try again.";
}

// The text the drive's card shows; the error itself is the second, for the debug log.
std::pair<std::string, std::string> plainAndDetail(std::exception_ptr error) {
    // Rethrowing is how the type behind an exception_ptr is recovered, so `error` must not be
    // null. The first matching handler wins, which is why std::exception and the catch-all have to
    // stay last.
    try {
        std::rethrow_exception(error);
    } catch (const HealthChecker::Cancelled&) {
        // The empty second part marks a cancel as no failure: describeError then writes no log
        // entry.
        return {"Cancelled", {}};
    } catch (const SpeedTester::Cancelled&) {
        return {"Cancelled", {}};
    } catch (const CompatibilityLinter::Cancelled&) {
        return {"Cancelled", {}};
    } catch (const SpeedTester::Error& e) {
        return {e.what(), e.detail()};
    } catch (const HealthChecker::Error& e) {
        return {e.what(), fmt::format("{} {}: {}", HealthChecker::Error::domain, e.code(), e.what())};
    } catch (const FormatHelperError& e) {
        const std::string detail = fmt::format("{} {}: {}", FormatHelperError::domain, e.code(), e.what());
        // The one refusal whose own words are about the protocol rather than the drive.
        if (e.code() == 4)
            return {"The format helper's answer could not be read, so it is not known whether the drive was "
                    "formatted. Check the drive in your file manager before using it.",
                    detail};
        return {e.what(), detail};
    } catch (const HelperTransportError& e) {
        return {helperTransportText(e.kind()), e.what()};
    } catch (const KestruneSupport::FileOpError& e) {
        // The user gets a summary made from the error number, while the full message goes to the
        // log only.
        return {fmt::format("The drive could not be read or written: {}. Check that it is still connected, "
                            "then try again.",
                            KestruneSupport::fileErrorSummary(e.errorNumber())),
                e.what()};
    } catch (const std::exception& e) {
        return {"Something went wrong with the drive; the details are in the debug log.", e.what()};
    } catch (...) {
        return {"Something went wrong with the drive; the details are in the debug log.",
                "unknown exception"};
    }
}

} // namespace

// Has a side effect besides returning the text: the technical detail is logged here, so call it
// once per failure.
std::string describeError(std::exception_ptr error) {
    auto [text, detail] = plainAndDetail(error);
    if (!detail.empty())
        KestruneSupport::DebugLog::shared().log("USB", "drive job failed", {{"error", detail}});
    return text;
}

// Members are initialized in the order the header declares them. env_ comes first there, so the
// initializers after it may read it.
USBViewModel::USBViewModel(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)),
      hiddenDrives_(env_.hiddenDrives ? env_.hiddenDrives : &HiddenDrivesStore::shared()),
      speedTester_(std::make_shared<SpeedTester>(env_.speedTest)),
      linter_(std::make_shared<CompatibilityLinter>()),
      healthChecker_(std::make_shared<HealthChecker>(env_.healthCheck)),
      enumerator_(std::make_unique<DriveEnumerator>(env_.deviceLayer)) {
    if (!env_.reveal)
        env_.reveal = [](const fs::path& file) { revealInFileManager(file.string()); };
    enumerator_->start();
    notifier_ = new QSocketNotifier(enumerator_->changeFd(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &USBViewModel::onDrivesPublished);
    // The first list is taken directly, so the model is already filled when the constructor
    // returns. Signals emitted here find no listeners yet, and an owner has to read the state
    // itself once.
    enumeratorDrives_ = enumerator_->drives();
    applyDriveUpdate(enumeratorDrives_, hiddenDrives_->hidden());
    // The store passes only the hidden set, so the last unfiltered list is kept in
    // enumeratorDrives_. Filtering it again brings a restored drive back without waiting for a
    // device event.
    hiddenSink_ = hiddenDrives_->subscribe(
        [this](const HiddenDrivesStore::HiddenSet& hidden) { applyDriveUpdate(enumeratorDrives_, hidden); });
}

USBViewModel::~USBViewModel() {
    // The subscription's callback captures this object, so it is cancelled before anything is
    // taken apart.
    hiddenSink_.cancel();
    // The notifier goes before the enumerator closes the descriptor it watches.
    delete notifier_;
    notifier_ = nullptr;
    // Speed tests, health checks and audits stop before their next file or transfer, and the
    // wait for a format's reply ends (the helper carries the format itself to its end). A job that
    // cannot stop (a transfer the stick stalls) is left to the process exit: the window never waits.
    // The checkers' workers finish the check in hand when they go, so they go on the off-thread
    // pool, which nothing waits for.
    closing_.request_stop();
    // The watchers' callbacks capture this object as well, so they go while its members are still
    // whole.
    checks_.clear();
    (void)QtConcurrent::run(&offThreadPool(),
                            [speed = std::move(speedTester_), health = std::move(healthChecker_)] {});
    enumerator_->stop();
}

void USBViewModel::onDrivesPublished() {
    enumeratorDrives_ = enumerator_->takeDrives();
    applyDriveUpdate(enumeratorDrives_, hiddenDrives_->hidden());
}

// Stores the list, the count, the states and the selection first and emits last, so a listener to
// the first signal already sees all of them in agreement.
void USBViewModel::applyDriveUpdate(const std::vector<USBDrive>& drives,
                                    const HiddenDrivesStore::HiddenSet& hidden) {
    std::vector<USBDrive> visible;
    for (const auto& d : drives)
        if (!hidden.contains(d.hideIdentity()))
            visible.push_back(d);
    std::set<std::string> visibleIDs;
    for (const auto& d : visible)
        visibleIDs.insert(d.id);
    bool statesChanged = false;
    for (const auto& d : drives_) {
        // A drive drops out by being unplugged or by being hidden, and both are treated alike: its
        // health check is asked to stop and its results are forgotten.
        if (visibleIDs.contains(d.id))
            continue;
        if (auto it = checks_.find(d.id); it != checks_.end() && it->second.health)
            it->second.health->requestStop();
        // The erase has to run for each lost drive. With `||` in place of `|=` it would be skipped
        // once statesChanged was true.
        statesChanged |= driveStates_.erase(d.id) > 0;
    }
    // Compared before the move on the next line, which empties `visible`.
    const bool listChanged = visible != drives_;
    drives_ = std::move(visible);
    // drives_ now holds the visible drives only: with five plugged in and two of them hidden, 5 -
    // 3 gives 2.
    pluggedHiddenCount_ = static_cast<int>(drives.size() - drives_.size());
    const auto previousSelection = selectedDriveID_;
    // A selection that is still listed is kept. With A and B listed and B selected, unplugging B
    // selects A, and unplugging A then leaves none. A selection cleared by hand is filled again at
    // the next update.
    if (!selectedDriveID_ && !drives_.empty())
        selectedDriveID_ = drives_.front().id;
    if (selectedDriveID_ && !visibleIDs.contains(*selectedDriveID_))
        selectedDriveID_ = drives_.empty() ? std::nullopt : std::optional(drives_.front().id);
    if (listChanged)
        emit drivesChanged();
    if (statesChanged)
        emit driveStatesChanged();
    if (previousSelection != selectedDriveID_)
        emit selectionChanged();
}

// The id is not checked against the list. An unknown one makes selectedDrive() empty until the
// next drive update falls back to the first drive.
void USBViewModel::setSelectedDriveID(std::optional<std::string> id) {
    if (id == selectedDriveID_)
        return;
    selectedDriveID_ = std::move(id);
    emit selectionChanged();
}

std::optional<USBDrive> USBViewModel::selectedDrive() const {
    if (!selectedDriveID_)
        return std::nullopt;
    return drive(*selectedDriveID_);
}

// Returns a copy, so a job can go on using it while an update replaces drives_.
std::optional<USBDrive> USBViewModel::drive(const std::string& id) const {
    for (const auto& d : drives_)
        if (d.id == id)
            return d;
    return std::nullopt;
}

DriveState USBViewModel::state(const std::string& id) const {
    auto it = driveStates_.find(id);
    return it == driveStates_.end() ? DriveState() : it->second;
}

DriveState USBViewModel::stateForSelected() const {
    return selectedDriveID_ ? state(*selectedDriveID_) : DriveState();
}

// Changes a copy and stores it before emitting, so listeners read the finished state. An id
// without an entry starts from DriveState() and gains one. Listeners on this thread run before the
// call returns.
void USBViewModel::mutate(const std::string& id, const std::function<void(DriveState&)>& change) {
    DriveState s = state(id);
    change(s);
    driveStates_[id] = std::move(s);
    emit driveStatesChanged();
}

// Emits even when nothing changed; listeners tell requests apart by their id.
void USBViewModel::setPendingFix(std::optional<PendingFix> fix) {
    pendingFix_ = std::move(fix);
    emit pendingFixChanged();
}

// The early return ends the round trip in which a closing sheet drops a flag that is already down.
void USBViewModel::setShowingFormatSheet(bool showing) {
    if (showing == isShowingFormatSheet_)
        return;
    isShowingFormatSheet_ = showing;
    emit sheetFlagsChanged();
}

void USBViewModel::setShowingHelperApproval(bool showing) {
    if (showing == isShowingHelperApproval_)
        return;
    isShowingHelperApproval_ = showing;
    emit sheetFlagsChanged();
}

// The list is not touched here. The store's change comes back through the subscription made in the
// constructor, which filters the drives again.
void USBViewModel::hide(const USBDrive& drive) {
    hiddenDrives_->hide(drive.hideIdentity());
}

void USBViewModel::restore(const HiddenDriveIdentity& identity) {
    hiddenDrives_->restore(identity);
}

// Pointers to members name the fields to write, so one body serves both the speed test and the
// health check. `check` is already started when it gets here. `slot` refers into checks_, a
// std::map, whose elements stay in place when other drives are added.
template <class Result>
void USBViewModel::follow(const std::string& id, CheckFields<Result> fields,
                          std::unique_ptr<CheckWatcher<Result>>& slot,
                          std::shared_ptr<DriveCheckChannel<Result>> check) {
    mutate(id, [&](DriveState& s) {
        (s.*fields.result).reset();
        (s.*fields.error).reset();
        s.*fields.running = true;
    });
    // Assigning the slot destroys the watcher of the previous check of this kind. The callbacks
    // hold `id` by value because the caller's string is gone by the time they run.
    slot = std::make_unique<CheckWatcher<Result>>(
        std::move(check),
        [this, id, fields](std::vector<DriveCheckOutcome<Result>> outcomes) {
            // Outcomes can come several at a time; they are applied in order, so a later result
            // replaces an earlier one.
            for (auto& outcome : outcomes)
                mutate(id, [&](DriveState& s) {
                    if (outcome.result)
                        s.*fields.result = std::move(*outcome.result);
                    else
                        s.*fields.error = describeError(outcome.error);
                });
        },
        [this, id, fields] { mutate(id, [&](DriveState& s) { s.*fields.running = false; }); });
}

void USBViewModel::runSpeedTest() {
    // The selection is read once and its copy used throughout, so the test and the start concern
    // the same drive.
    const auto drive = selectedDrive();
    if (!drive || !drive->mountURL || state(drive->id).isRunningSpeedTest)
        return;
    follow<SpeedTestResult>(
        drive->id, {&DriveState::isRunningSpeedTest, &DriveState::speedResult, &DriveState::speedError},
        checks_[drive->id].speed, speedTester_->runFullTest(*drive->mountURL));
}

void USBViewModel::runLinter() {
    startLinter(false);
}

// `keepFixError` is true after a failed rename, whose message would otherwise be wiped by the
// audit that the rename itself starts.
void USBViewModel::startLinter(bool keepFixError) {
    const auto drive = selectedDrive();
    if (!drive || !drive->mountURL || state(drive->id).isLinting)
        return;
    const std::string id = drive->id;
    mutate(id, [](DriveState& s) {
        s.compatReport.reset();
        s.compatError.reset();
        s.isLinting = true;
    });
    // The work captures copies and a shared linter, not `this`, so it reads no member from another
    // thread. The stop token lets the destructor end a scan early.
    runInBackground<std::shared_ptr<const CompatibilityReport>>(
        this,
        [linter = linter_, mount = *drive->mountURL, id, fs = drive->filesystem,
         stop = closing_.get_token()] {
            return std::make_shared<const CompatibilityReport>(linter->scan(mount, id, {}, fs, stop));
        },
        [this, id, keepFixError](CallOutcome<std::shared_ptr<const CompatibilityReport>> outcome) {
            mutate(id, [&](DriveState& s) {
                if (outcome.value)
                    s.compatReport = *outcome.value;
                else
                    s.compatError = outcome.error;
                if (!keepFixError)
                    s.fixError.reset();
            });
            // A separate step, so the report or error is in place before the flag drops. Whoever
            // waits for isLinting to turn false can read the outcome at once.
            mutate(id, [](DriveState& s) { s.isLinting = false; });
        });
}

void USBViewModel::runHealthCheck(HealthMode mode) {
    const auto drive = selectedDrive();
    if (!drive || !drive->mountURL || state(drive->id).isHealthChecking)
        return;
    const std::string& id = drive->id;
    follow<HealthCheckResult>(
        id, {&DriveState::isHealthChecking, &DriveState::healthResult, &DriveState::healthError},
        checks_[id].health,
        mode == HealthMode::full
            ? healthChecker_->runFull(*drive->mountURL, id, drive->totalCapacityBytes)
            : healthChecker_->runSampling(*drive->mountURL, id, drive->totalCapacityBytes));
}

// Only asks for a stop. isHealthChecking stays true until the check ends and its watcher's last
// callback clears it.
void USBViewModel::cancelHealthCheck() {
    if (!selectedDriveID_)
        return;
    if (auto it = checks_.find(*selectedDriveID_); it != checks_.end() && it->second.health)
        it->second.health->requestStop();
}

void USBViewModel::presentFormatSheet() {
    if (!env_.helperClient) {
        setShowingHelperApproval(true);
        return;
    }
    runInBackground<FormatHelperClient::HelperStatus>(
        this, [client = env_.helperClient] { return client->currentStatus(); },
        [this](CallOutcome<FormatHelperClient::HelperStatus> outcome) {
            // A status query that failed has no value and so leads to the approval sheet too, like
            // a helper that is not enabled.
            if (outcome.value && outcome.value->kind == FormatHelperClient::HelperStatus::Case::enabled)
                setShowingFormatSheet(true);
            else
                setShowingHelperApproval(true);
        });
}

// Checks run from the drive's identity through a format in progress and the coordinator's guard to
// the helper client. Each early return emits formatFinished or formatNotStarted, and the
// background path emits formatFinished on its reply, so a caller can wait for these signals.
void USBViewModel::runFormat(const FormatPreset& preset, const std::string& volumeName,
                             const PinnedDrive& target) {
    const std::string id = target.id;
    const auto drive = this->drive(id);
    if (!drive || !target.isDrive(*drive)) {
        // Another stick may carry the same name or have taken the same kernel name: formatting
        // anything but the drive the user confirmed is never an option.
        mutate(id, [](DriveState& s) {
            // isFormatting is left alone here, as a format started earlier under this id may still
            // be waiting for its reply.
            s.formatResult.reset();
            s.formatError = "The drive is no longer connected. Nothing was formatted.";
        });
        emit formatFinished(QString::fromStdString(id));
        return;
    }
    if (state(id).isFormatting) {
        emit formatNotStarted(QString::fromStdString(id),
                              tr("This drive is already being formatted. Nothing else was done; the running "
                                 "format's outcome shows in the USB tab when it ends."));
        return;
    }
    // The flag goes up before the guard runs, so a refusal leaves through finishFormat just as a
    // completed format does.
    mutate(id, [](DriveState& s) {
        s.formatResult.reset();
        s.formatError.reset();
        s.isFormatting = true;
    });
    const auto guard = coordinator_.guardCheck(FormatCoordinatorRequest{*drive, preset, volumeName});
    if (guard.kind == FormatGuardOutcome::Case::refuse) {
        mutate(id, [&](DriveState& s) { s.formatError = guard.message; });
        finishFormat(id);
        return;
    }
    if (!env_.helperClient) {
        mutate(id, [](DriveState& s) { s.formatError = "The format helper is not available."; });
        finishFormat(id);
        return;
    }
    runInBackground<FormatResult>(
        this,
        [client = env_.helperClient, id, fs = preset.targetFilesystem, volumeName,
         cluster = coordinator_.clusterSizeOverride(*drive, preset),
         stop = closing_.get_token()] { return client->format(id, fs, volumeName, cluster, stop); },
        [this, id](CallOutcome<FormatResult> outcome) {
            mutate(id, [&](DriveState& s) {
                // There are three endings: success stores only the result, a failure reported by
                // the helper stores the result and its error text, and a call that brought no
                // result stores only the error.
                if (outcome.value) {
                    s.formatResult = *outcome.value;
                    if (!outcome.value->success)
                        s.formatError = outcome.value->error.value_or("Unknown format error");
                } else {
                    s.formatError = outcome.error;
                }
            });
            finishFormat(id);
        });
}

// Clears the flag before announcing the end, so a listener to formatFinished sees the drive idle
// with its outcome already stored.
void USBViewModel::finishFormat(const std::string& id) {
    mutate(id, [](DriveState& s) { s.isFormatting = false; });
    emit formatFinished(QString::fromStdString(id));
}

// The new random id makes each request distinct, even for an issue that was asked about before.
void USBViewModel::requestFix(const CompatibilityIssue& issue) {
    setPendingFix(PendingFix{KestruneSupport::UUID::random(), issue, PendingFix::FixTarget::ask});
}

namespace {

// The name split at its last dot: stem and extension; no dot, no extension.
std::pair<std::string, std::string> splitExtension(const std::string& name) {
    // "a.b.mp3" gives "a.b" and "mp3". ".hidden" gives an empty stem and "hidden", and "name."
    // gives "name" and an empty extension.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

} // namespace

// Handles three choices: `ask` only drops the request, `sourceLibrary` shows the file and leaves
// it unchanged, and `usbOnly` works out a new name and renames the file on the drive.
void USBViewModel::applyFix(const PendingFix& fix, PendingFix::FixTarget target) {
    using Target = PendingFix::FixTarget;
    if (target == Target::ask) {
        setPendingFix(std::nullopt);
        return;
    }
    if (!fix.issue.suggestedFix)
        return;
    const fs::path file = fix.issue.fileURL;
    if (target == Target::sourceLibrary) {
        env_.reveal(file);
        setPendingFix(std::nullopt);
        startLinter(false);
        emit fixApplied();
        return;
    }
    const std::string name = file.filename().string();
    std::optional<std::string> newName;
    switch (fix.issue.suggestedFix->fix) {
    case SuggestedFix::Case::renameToASCII:
        newName = fix.issue.suggestedFix->proposed;
        break;
    case SuggestedFix::Case::stripLeadingDot:
        // For "..a.mp3" the first other character is at 2, giving "a.mp3". A name of dots only
        // yields npos, on which substr would throw; the min turns it into the length, and
        // renameInFolder refuses the empty name that results.
        newName = name.substr(std::min(name.find_first_not_of('.'), name.size()));
        break;
    case SuggestedFix::Case::trimTrailingWhitespace: {
        // The blank sits before the extension, so the stem is trimmed alone: "Song .mp3" splits
        // into "Song " and "mp3" and is joined again as "Song.mp3". With no extension the dot is
        // left out, so "Song." becomes "Song".
        auto [stem, extension] = splitExtension(name);
        stem = KestruneSupport::trimmed(stem);
        newName = extension.empty() ? stem : stem + "." + extension;
        break;
    }
    default:
        break;
    }
    // Clearing the request closes its sheet now, before the rename has run. The path and the new
    // name were copied beforehand.
    setPendingFix(std::nullopt);
    // Other kinds of suggestion have no rename to carry out; the audit still runs again and
    // fixApplied is still emitted.
    if (!newName) {
        startLinter(false);
        emit fixApplied();
        return;
    }
    renameOnUSB(file, *newName);
}

// Static and free of member access, which lets renameOnUSB run it on another thread.
std::optional<std::string> USBViewModel::renameInFolder(const fs::path& file, const std::string& newName) {
    if (newName.empty())
        return std::string("the new name is empty");
    if (newName == "." || newName == "..")
        return fmt::format("\u201C{}\u201D is not a file name", newName);
    // A slash would turn the name into a path and move the file to another folder.
    if (newName.find('/') != std::string::npos || newName.find('\0') != std::string::npos)
        return std::string("a file name cannot contain \u201C/\u201D or NUL");
    // size() counts bytes, not characters: 128 letters of two UTF-8 bytes each make 256 and are
    // refused.
    if (newName.size() > 255)
        return std::string("the new name is longer than 255 bytes");
    try {
        KestruneSupport::moveNoReplace(file, file.parent_path() / newName);
    } catch (const KestruneSupport::FileOpError& e) {
        return KestruneSupport::fileErrorSummary(e.errorNumber());
    }
    return std::nullopt;
}

void USBViewModel::renameOnUSB(const fs::path& file, const std::string& newName) {
    // A stalled stick must not stall the window: the rename runs off the GUI thread.
    runInBackground<std::optional<std::string>>(
        this, [file, newName] { return renameInFolder(file, newName); },
        [this, file, newName, driveID = selectedDriveID_](CallOutcome<std::optional<std::string>> outcome) {
            // Two layers: an outer value means the call completed, and the inner optional then
            // holds the reason for failure or nothing on success. Without an outer value the call
            // itself failed, and its error is the reason.
            const std::optional<std::string> failure =
                outcome.value ? *outcome.value : std::optional<std::string>(outcome.error);
            // driveID was captured when the rename began, so the message reaches that drive even
            // if another is selected by now.
            if (failure && driveID)
                mutate(*driveID, [&](DriveState& s) {
                    s.fixError = "Couldn't rename '" + file.filename().string() + "' to '" + newName +
                                 "': " + *failure;
                });
            // The audit that follows the fix keeps its message; the next one clears it.
            startLinter(failure.has_value());
            emit fixApplied();
        });
}
