#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QObject>

#include "App/Library/LibraryTypes.h"
#include "App/Shared/AppContext.h"
#include "App/Shared/JobWatcher.h"
#include "KestruneCore/Models/FileAction.h"
#include "KestruneCore/Services/Duplicates/DuplicateFinder.h"
#include "KestruneCore/Services/Duplicates/DuplicateJob.h"
#include "KestruneCore/Services/Duplicates/QualityScorer.h"
#include "KestruneCore/Services/FileActions/FileActionJob.h"
#include "KestruneSupport/DebugLog.h"

class LibraryFolders;

// The Duplicates tab's model: its own music folders (kept by the library as duplicate folders),
// the acoustic groups and name collisions among their tracks with one file to keep per group and
// the others pre-selected, the fingerprint job, the move of the selected files to a review folder
// or the Trash, and the user's suppressions.
//
// One operation runs at a time: while busy() the others are refused and the tab disables their
// controls. The refresh and the moves are core jobs (DuplicateJob); the model starts them and
// shows their one result. The user's ticks stay with the files listed before and after.
class DuplicateFinderViewModel : public QObject {
    Q_OBJECT
public:
    struct Phase {
        enum class Kind { idle, loading, computingFingerprints, ready, noTracks, noFingerprints, failed };
        Kind kind = Kind::idle;
        int processed = 0; // computingFingerprints
        int total = 0;
        std::string message; // failed

        static Phase computing(int processed, int total) {
            return {Kind::computingFingerprints, processed, total, {}};
        }
        static Phase failed(std::string message) { return {Kind::failed, 0, 0, std::move(message)}; }
        static Phase of(Kind kind) { return {kind, 0, 0, {}}; }
        bool operator==(const Phase&) const = default;
    };

    // The action the confirmation sheet asks about.
    struct ConfirmationKind {
        enum class Kind { reviewFolder, trash };
        Kind kind = Kind::trash;
        std::filesystem::path folder; // reviewFolder
        // "review" for every review folder, "trash".
        std::string id() const { return kind == Kind::trash ? "trash" : "review"; }
        bool operator==(const ConfirmationKind&) const = default;
    };

    // What the last move or trash did, as the user is told.
    struct ActionReport {
        ConfirmationKind::Kind kind = ConfirmationKind::Kind::trash;
        int moved = 0;
        int skipped = 0;
        int failed = 0;
        // The first failure's reason, when there was one.
        std::string firstError;
        // Why the outcomes could not be recorded in the library, when they could not.
        std::optional<std::string> recordError;
        bool operator==(const ActionReport&) const = default;
    };

    struct Environment {
        KestruneCore::Trash trash;
        KestruneSupport::DebugLog* log = nullptr; // the shared debug log when null
    };

    // `library`: the library's folders and scans, and its word of files that left or moved.
    DuplicateFinderViewModel(const AppContext& context, LibraryFolders& library, QObject* parent = nullptr);
    DuplicateFinderViewModel(const AppContext& context, LibraryFolders& library, Environment environment,
                             QObject* parent = nullptr);
    ~DuplicateFinderViewModel() override;

    const Phase& phase() const { return phase_; }
    bool busy() const { return busy_; }
    const std::vector<KestruneCore::AcousticGroup>& acousticGroups() const { return acousticGroups_; }
    const std::vector<KestruneCore::NameCollision>& nameCollisions() const { return nameCollisions_; }
    // The tracks the finder's folders list, as the last refresh counted them.
    std::size_t trackCount() const { return trackCount_; }
    // The members of the findings.
    const std::unordered_map<KestruneSupport::UUID, KestruneCore::Track>& tracksByID() const {
        return tracksByID_;
    }
    const std::unordered_map<KestruneSupport::UUID, KestruneCore::QualityScorer::Result>& scoresByID() const {
        return scoresByID_;
    }
    const std::unordered_set<KestruneSupport::UUID>& checkedTrackIDs() const { return checkedTrackIDs_; }
    // The findings' list, every finding open, as the refresh made it.
    const std::vector<KestruneCore::DuplicateListRow>& listRows() const { return listRows_; }
    const std::unordered_map<std::string, KestruneSupport::UUID>& winnerByGroupID() const {
        return winnerByGroupID_;
    }
    double matchThreshold() const { return matchThreshold_; }
    // Suppressed findings are listed (after the others, marked, never pre-selected) while on.
    bool showSuppressed() const { return showSuppressed_; }
    bool isSuppressedGroup(const std::string& id) const { return suppressedGroupIDs_.contains(id); }
    bool isSuppressedCollision(const std::string& id) const { return suppressedCollisionIDs_.contains(id); }
    bool isWinner(const KestruneSupport::UUID& trackID) const { return winners_.contains(trackID); }
    const std::vector<KestruneCore::Track>& pendingActionTracks() const { return pendingActionTracks_; }
    const std::optional<ConfirmationKind>& presentingConfirmation() const { return presentingConfirmation_; }
    const std::optional<ActionReport>& lastActionReport() const { return lastActionReport_; }

    int totalSelectedCount() const { return static_cast<int>(checkedTrackIDs_.size()); }
    std::int64_t totalBytesSelected() const;
    std::vector<SourceItem> sources() const;

    // Each operation returns false (doing nothing) while another one runs.
    bool refresh();
    bool computeFingerprintsNow();
    bool addFolder();
    bool removeFolder(const KestruneSupport::UUID& sourceID);
    bool rescanAll();
    // A collision row's check box: flips the selection and logs. A group's winner is never checked.
    bool toggleChecked(const KestruneSupport::UUID& trackID);
    // An acoustic group row's check box; a winner is never checked.
    void setChecked(const KestruneSupport::UUID& trackID, bool checked);
    bool suppressGroup(const std::string& groupID) { return suppress(true, groupID); }
    bool suppressCollision(const std::string& collisionID) { return suppress(false, collisionID); }
    bool requestMoveToReview() { return request(ConfirmationKind::Kind::reviewFolder); }
    bool requestMoveToTrash() { return request(ConfirmationKind::Kind::trash); }
    void cancelConfirmation();
    bool performAction(const ConfirmationKind& kind, KestruneCore::ConflictStrategy strategy);
    void setMatchThreshold(double threshold);
    void setShowSuppressed(bool on);

    // Runs the event loop until no operation runs (tests, benchmarks).
    void awaitIdle();

signals:
    void phaseChanged();
    void busyChanged();
    // Groups, collisions, tracks, scores, winners and selection were published together.
    void findingsChanged();
    void checkedChanged();
    void confirmationChanged();
    void actionReportChanged();
    void sourcesChanged();

protected:
    bool event(QEvent* event) override;

private:
    // Runs `call` on a later turn of the event loop, after the paints already asked for.
    void afterPendingPaints(std::function<void()> call);
    void log(const std::string& message, const KestruneSupport::DebugLog::Fields& fields = {});
    void setPhase(Phase phase);
    bool begin();
    void end();
    void
    startRefresh(std::function<void()> then,
                 std::optional<KestruneCore::DuplicateRefreshRequest::Suppression> suppress = std::nullopt);
    Phase publish(KestruneCore::DuplicateReview review);
    void release(KestruneCore::DuplicateReview old);
    void startJob(std::unique_ptr<KestruneCore::DuplicateJob> job,
                  std::function<void(KestruneCore::DuplicateEvent&&)> onEvent);
    void deliver(std::vector<KestruneCore::DuplicateEvent> events);
    void finishAction(const ConfirmationKind& kind, const KestruneCore::FileActionSummary& done);
    void withFingerprintingOn();
    void stopUsingStore();
    void storeOpened();
    bool suppress(bool group, const std::string& id);
    bool request(ConfirmationKind::Kind kind);
    void refreshForChangedSetting();
    void scanFolders(std::vector<SourceItem> folders, std::size_t next,
                     std::function<void(const SourceItem&)> before,
                     std::function<void(const SourceItem&)> after, std::function<void()> done);
    std::vector<KestruneCore::Track> checkedTracks() const;
    void letGo(const std::set<KestruneSupport::UUID>& ids);
    // Takes these files out of the findings, the ticks and the list.
    void prune(const std::set<KestruneSupport::UUID>& ids);
    void follow(const KestruneSupport::UUID& id, const KestruneCore::FileFingerprint& fingerprint);

    AppContext context_;
    LibraryFolders& library_;
    Environment env_;
    Phase phase_;
    bool busy_ = false;
    // A change of the threshold or of "Show suppressed" during an operation refreshes after it.
    bool refreshAfter_ = false;
    // Files that left while a refresh was on its way: its findings were read before they left.
    std::set<KestruneSupport::UUID> leftDuringRefresh_;
    std::vector<KestruneCore::AcousticGroup> acousticGroups_;
    std::vector<KestruneCore::NameCollision> nameCollisions_;
    std::size_t trackCount_ = 0;
    std::unordered_map<KestruneSupport::UUID, KestruneCore::Track> tracksByID_;
    std::unordered_map<KestruneSupport::UUID, KestruneCore::QualityScorer::Result> scoresByID_;
    std::unordered_set<KestruneSupport::UUID> checkedTrackIDs_;
    // totalBytesSelected() since the ticks last changed.
    mutable std::optional<std::int64_t> selectedBytes_;
    std::unordered_set<KestruneSupport::UUID> listedTrackIDs_;
    std::vector<KestruneCore::DuplicateListRow> listRows_;
    std::unordered_map<std::string, KestruneSupport::UUID> winnerByGroupID_;
    std::unordered_set<KestruneSupport::UUID> winners_;
    std::unordered_set<std::string> suppressedGroupIDs_;
    std::unordered_set<std::string> suppressedCollisionIDs_;
    double matchThreshold_;
    bool showSuppressed_ = false;
    std::vector<KestruneCore::Track> pendingActionTracks_;
    std::optional<ConfirmationKind> presentingConfirmation_;
    std::optional<ActionReport> lastActionReport_;
    // The running refresh or move, cancelled and waited for when the model goes, and what takes
    // the refresh's result (empty once it came).
    std::function<void(KestruneCore::DuplicateEvent&&)> onEvent_;
    std::unique_ptr<JobWatcher<KestruneCore::DuplicateEvent, KestruneCore::DuplicateJob>> watcher_;
    std::unique_ptr<JobWatcher<KestruneCore::FileActionEvent, KestruneCore::FileActionJob>> moveWatcher_;
    QMetaObject::Connection scanWait_;
    // A refresh stopped because the library's store closed; it runs again on the store that opens.
    bool refreshInterrupted_ = false;
    // The model's own move is handing its files to the library: its refresh follows anyway.
    bool handingOver_ = false;
};
