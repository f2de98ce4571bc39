#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>

#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Library/LibraryHealth.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneSupport/DebugLog.h"

// The library database every tab reads and writes through, and what keeps it from working. The
// program keeps running without one and says why (a fault with its reason and path). Lives on the
// GUI thread; the store itself is used from the jobs' threads too.
class LibraryStore : public QObject {
    Q_OBJECT
public:
    // Opens and migrates the database; may throw.
    using Open = std::function<std::unique_ptr<KestruneCore::PersistenceController>()>;

    // `databasePath`: where the database is (or should be), for messages when it cannot be opened.
    // Without `open` there is no store (tests of the window alone).
    LibraryStore(Open open, std::filesystem::path databasePath, KestruneSupport::DebugLog& log,
                 QObject* parent = nullptr);
    ~LibraryStore() override;

    KestruneCore::PersistenceController* persistence() { return persistence_.get(); }
    const KestruneCore::PersistenceController* persistence() const { return persistence_.get(); }
    // Where the database is, opened or not.
    std::filesystem::path databasePath() const;

    // What keeps the library from working, if anything: shown in the window with its reason and path.
    const std::optional<KestruneCore::LibraryFault>& fault() const { return fault_; }
    // An error of the store in use: a damaged or read-only file becomes the library's fault.
    void noteError(const std::exception& error);

    // Runs SQLite's quick check on the library off the GUI thread (after the window shows, so that it
    // never delays start-up); a damaged file becomes the library's fault.
    void checkInBackground();
    // Waits for the background check (tests, and before the file moves).
    void awaitCheck();
    // For a damaged library: closes it, moves the file (with its -wal and -shm) aside, deleting
    // nothing, and opens a new, empty one. Whoever uses the store stops on storeClosing; `prepare`
    // fills the new store (or sees the old one again) before storeOpened. Returns where the old file
    // went; throws when it cannot be moved (the fault stays).
    std::filesystem::path moveAside(const std::function<void()>& prepare = {});

    // The track's stored beat grid (the lists leave grids out); empty without one or a library.
    std::vector<double> beatGrid(const KestruneCore::Track& track);
    // The same for the track's display spectrum.
    std::vector<KestruneCore::SpectrumPoint> spectrum(const KestruneCore::Track& track);

signals:
    void faultChanged();
    // The store behind persistence() is about to close (the damaged library is moved aside): whoever
    // still runs work on it stops that work and waits for it before returning, as the store is gone
    // right after. storeOpened follows once the library (new, or the old one again) is open.
    void storeClosing();
    void storeOpened();

private:
    void openStore();
    void setFault(std::optional<KestruneCore::LibraryFault> fault);

    Open open_;
    std::filesystem::path databasePath_;
    KestruneSupport::DebugLog& log_;
    std::unique_ptr<KestruneCore::PersistenceController> persistence_;
    std::optional<KestruneCore::LibraryFault> fault_;
    bool checkRunning_ = false;
};
