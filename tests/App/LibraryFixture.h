#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "App/Library/LibraryViewModel.h"
#include "App/Library/ScanDriver.h"
#include "KestruneSupport/KeyValueStore.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/TempDir.h"

namespace VelmoraTest {

// A library model over a real database, bookmark file and debug log in a folder of the test.
// Scans read their events from channels the test feeds (or from the real scanner).
class LibraryFixture {
public:
    LibraryFixture();

    LibraryViewModel::Environment environment();
    std::unique_ptr<LibraryViewModel> makeModel();
    // Makes the model and waits for its start-up restore and listing.
    std::unique_ptr<LibraryViewModel> makeReadyModel();

    std::string debugLogText() const;
    std::filesystem::path folder(const std::string& name);

    TempDir dir;
    KestruneSupport::InMemoryKeyValueStore settings;
    std::unique_ptr<KestruneSupport::DebugLog> log;
    // Answers of the open panel, in order; nothing left means "cancelled".
    std::deque<std::optional<std::string>> picks;
    // Answers to the model's yes-or-no questions, in order (nothing left: "no"); the questions asked.
    std::deque<bool> confirms;
    std::vector<QString> questions;
    // The desktop's launcher for Reveal and Open (none when unset).
    std::function<bool(const std::string&)> launcher;
    bool databaseOpens = true;
    std::function<KestruneCore::DeviceProfileCatalog()> loadCatalog;
    // The container probe of the model (none when unset, unless the real scanner is used).
    std::function<std::optional<KestruneCore::ContainerKind>(const std::string&)> probeContainer;
    // Test-fed scans: every scan gets a new channel, on its job's thread. The channel and the scanner
    // request of the scan started n-th (from 0), once its job has made them (fails the test after
    // a while); how many scans have been started.
    std::shared_ptr<KestruneCore::ScanEventChannel> channel(std::size_t n);
    ScanDriver::Request request(std::size_t n);
    std::size_t scansStarted();
    ScanDriver::StartScanner startScanner; // when unset, the test-fed channels above
    bool realScanner = false;              // the core's scanner instead of test-fed events

private:
    std::mutex scansMutex_;
    std::vector<std::shared_ptr<KestruneCore::ScanEventChannel>> channels_;
    std::vector<ScanDriver::Request> requests_;
};

KestruneCore::Track makeTrack(const KestruneSupport::UUID& source, const std::string& path);
// Gives the track long names in every text the inspector shows and the analysis of a 96 kHz FLAC,
// for layout tests of narrow columns.
void giveLongNames(KestruneCore::Track& track);

} // namespace VelmoraTest
