/*
 * Holds the one open library database and a single optional fault saying why it cannot be used.
 * Faults come from opening the file, from errors handed to noteError and from the background quick
 * check; setFault stores them and signals only a real change. The background check gives its
 * result back on this object's thread, so the state here needs no lock. Replacing a damaged file
 * follows a fixed order: the check ends, users of the store stop, the store closes, the file
 * moves, a store is opened again and users are told.
 */
#include "App/Shared/LibraryStore.h"

#include <QCoreApplication>

#include "App/Shared/OffThread.h"
#include "KestruneSupport/PathText.h"

using namespace KestruneCore;

LibraryStore::LibraryStore(Open open, std::filesystem::path databasePath, KestruneSupport::DebugLog& log,
                           QObject* parent)
    : QObject(parent), open_(std::move(open)), databasePath_(std::move(databasePath)), log_(log) {
    // Nothing can be connected to faultChanged yet, so a fault found here has to be read through
    // fault().
    openStore();
}

LibraryStore::~LibraryStore() = default;

std::filesystem::path LibraryStore::databasePath() const {
    return persistence_ ? persistence_->databaseURL() : databasePath_;
}

void LibraryStore::openStore() {
    if (!open_)
        return;
    try {
        persistence_ = open_();
    } catch (const std::exception& e) {
        log_.log("library", "library database could not be opened",
                 {{"error", e.what()}, {"path", KestruneSupport::storedPathText(databasePath_)}});
        // When open_() throws, the assignment never happens; the reset makes sure that a failed
        // opening leaves a null persistence_, which the other methods test for.
        persistence_.reset();
        setFault(LibraryFault{libraryFaultKind(e), libraryFaultReason(e), databasePath_});
        return;
    }
    try {
        if (persistence_->isReadOnly()) {
            log_.log("library", "library database is read-only",
                     {{"path", KestruneSupport::storedPathText(persistence_->databaseURL())}});
            // The store stays open with this fault set, so beatGrid and spectrum can still read
            // from it.
            setFault(LibraryFault{LibraryFault::Kind::readOnly,
                                  "Nothing can be written to it. Check that you may write to the file and "
                                  "its folder.",
                                  persistence_->databaseURL()});
            return;
        }
    } catch (const std::exception& e) {
        noteError(e);
        return;
    }
    setFault(std::nullopt);
}

void LibraryStore::setFault(std::optional<LibraryFault> fault) {
    if (fault == fault_)
        return;
    fault_ = std::move(fault);
    emit faultChanged();
}

void LibraryStore::noteError(const std::exception& error) {
    const LibraryFault::Kind kind = libraryFaultKind(error);
    // Errors of other kinds say nothing lasting about the file and leave the fault as it is.
    if (kind != LibraryFault::Kind::damaged && kind != LibraryFault::Kind::readOnly)
        return;
    // A damaged file outranks a read-only one: only the former is offered to be moved aside.
    if (fault_ && fault_->kind == LibraryFault::Kind::damaged)
        return;
    const std::filesystem::path path = databasePath();
    log_.log("library", "library database fault",
             {{"error", error.what()}, {"path", KestruneSupport::storedPathText(path)}});
    setFault(LibraryFault{kind, libraryFaultReason(error), path});
}

void LibraryStore::checkInBackground() {
    if (!persistence_ || checkRunning_)
        return;
    // Set here and cleared in the callback below, both on this object's thread; a second call in
    // between returns at once.
    checkRunning_ = true;
    // The job holds a bare pointer to the store, which is why moveAside waits for the check before
    // it resets persistence_.
    runOffThread(
        this,
        [store = persistence_.get()]() -> std::string {
            try {
                std::string joined;
                // Findings "a" and "b" become "a; b". An empty result means that no damage was
                // shown.
                for (const auto& finding : store->quickCheck())
                    joined += (joined.empty() ? "" : "; ") + finding;
                return joined;
            } catch (const DatabaseError& e) {
                if (libraryFaultKind(e) == LibraryFault::Kind::damaged)
                    return e.what();
                return {};
            } catch (const std::exception&) {
                // Busy or unreadable for another reason: the check proves nothing either way.
                return {};
            }
        },
        [this](const std::string& findings) {
            // Cleared before setFault, because a faultChanged handler that calls moveAside would
            // otherwise wait in awaitCheck for a flag that only this callback clears.
            checkRunning_ = false;
            if (findings.empty())
                return;
            log_.log("library", "library database failed its quick check", {{"findings", findings}});
            setFault(LibraryFault{LibraryFault::Kind::damaged, "Its contents are damaged.",
                                  persistence_->databaseURL()});
        });
}

void LibraryStore::awaitCheck() {
    // The callback that clears the flag arrives as an event on this thread, so blocking without
    // processing events would never end. Other events are handled meanwhile too, and their
    // handlers can run inside this call.
    while (checkRunning_)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

std::filesystem::path LibraryStore::moveAside(const std::function<void()>& prepare) {
    // Taken while the store is still there: after the reset, databasePath() falls back to the path
    // given at construction.
    const std::filesystem::path path = databasePath();
    // The quick check reads the file too: it ends first (the store answers it, no user file).
    awaitCheck();
    // The tabs' refreshes, moves and undos end here.
    emit storeClosing();
    persistence_.reset();
    std::filesystem::path movedTo;
    try {
        movedTo = moveDatabaseAside(path);
    } catch (const std::exception& e) {
        log_.log("library", "library database could not be moved aside",
                 {{"error", e.what()}, {"path", KestruneSupport::storedPathText(path)}});
        // Listeners have already stopped for storeClosing, so they get their storeOpened on
        // failure as well, before the caller sees the exception.
        openStore();
        emit storeOpened();
        throw;
    }
    log_.log(
        "library", "library database moved aside",
        {{"from", KestruneSupport::storedPathText(path)}, {"to", KestruneSupport::storedPathText(movedTo)}});
    // Emptied without a signal: a successful openStore then finds no change to report, and the
    // emit after it announces that the fault is gone.
    fault_.reset();
    openStore();
    emit faultChanged();
    if (prepare)
        prepare();
    emit storeOpened();
    return movedTo;
}

std::vector<double> LibraryStore::beatGrid(const Track& track) {
    // A grid already in the track wins over the stored one. Without a store this returns the
    // track's own empty list.
    if (!track.beats.empty() || !persistence_)
        return track.beats;
    try {
        return persistence_->beatGrid(track.id);
    } catch (const std::exception& e) {
        log_.log("library", "beat grid read failed",
                 {{"track_id", track.id.uuidString()}, {"error", e.what()}});
        return {};
    }
}

std::vector<SpectrumPoint> LibraryStore::spectrum(const Track& track) {
    if (!track.spectrumPoints.empty() || !persistence_)
        return track.spectrumPoints;
    try {
        return persistence_->spectrum(track.id);
    } catch (const std::exception& e) {
        log_.log("library", "spectrum read failed",
                 {{"track_id", track.id.uuidString()}, {"error", e.what()}});
        return {};
    }
}
