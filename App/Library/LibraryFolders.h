#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "App/Library/LibraryTypes.h"
#include "KestruneCore/Models/FileFingerprint.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {
struct FingerprintBackfillSummary;
}

// What the library shares with the other tabs besides the AppContext: the folders with their scans
// and the library-wide fingerprint job, and word of files that left their place or were renamed.
// The library's model is the one implementation; another tab holds it as this, never as the library
// tab's model.
class LibraryFolders : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Every folder, the library tab's and the Duplicates tab's, in the order they were added.
    virtual const std::vector<SourceItem>& sources() const = 0;
    std::vector<SourceItem> librarySources() const;
    std::vector<SourceItem> duplicateFinderSources() const;
    // The tracks the library tab lists.
    virtual std::size_t listedTrackCount() const = 0;

    // The open panel, then the folder kept as one of `kind`; nothing when the user cancels.
    virtual void promptAddFolder(KestruneCore::SourceKind kind) = 0;
    virtual void removeSource(const KestruneSupport::UUID& id) = 0;
    // The folder the user picks for moved files, kept for the next time; nothing when cancelled.
    virtual std::optional<std::string> reviewFolderURL() = 0;
    // Files that left their place: every list lets them go (tracksLeft).
    virtual void forgetTracks(const std::set<KestruneSupport::UUID>& ids) = 0;

    // One scan at a time, of any folder.
    virtual void scan(const SourceItem& source, bool forceRescan) = 0;
    virtual const ScanPhase& scanPhase() const = 0;
    bool isScanning() const { return scanPhase().kind == ScanPhase::Kind::scanning; }
    virtual double filesPerSecond() const = 0;
    virtual std::optional<double> estimatedSecondsRemaining() const = 0;
    // Blocks (running the event loop) until the running scan has ended and flushed.
    virtual void awaitCurrentScan() = 0;
    // The library-wide fingerprint job (the core's FingerprintBackfill). onProgress(done, total) and
    // onFinished(what the run did) are called on the GUI thread.
    virtual void computeFingerprintsForAllTracks(
        std::optional<std::set<KestruneSupport::UUID>> limitToSourceIDs,
        std::function<void(int, int)> onProgress,
        std::function<void(const KestruneCore::FingerprintBackfillSummary&)> onFinished) = 0;

signals:
    void sourcesChanged();
    void scanStateChanged();
    // Files left their place (moved away, trashed, found missing), whichever tab moved them: every
    // list and the player let them go. Emitted after the library's own list dropped them.
    void tracksLeft(const std::set<KestruneSupport::UUID>& ids);
    // A file was renamed in place (a rename or its undo): every list that shows it follows it.
    void trackFileRenamed(const KestruneSupport::UUID& id, const KestruneCore::FileFingerprint& fingerprint);
};
