/*
 * Supplies a library model with scripted surroundings: settings in memory, files in a temporary
 * folder, and queued answers in place of dialogs. environment() ties these to the model through
 * callbacks that point back into the fixture, so the fixture must outlive every model made from
 * it. Scans started without a custom starter or the real scanner get a channel and a recorded
 * request, both guarded by one mutex; tests fetch them by start order.
 */
#include "tests/App/LibraryFixture.h"

#include <fstream>
#include <sstream>

using namespace KestruneCore;

namespace VelmoraTest {

LibraryFixture::LibraryFixture() {
    ensureQtApplication();
    KestruneSupport::DebugLog::Options options;
    options.directory = dir.path() / "logs";
    options.echoToStandardOutput = false;
    log = std::make_unique<KestruneSupport::DebugLog>(options);
}

std::filesystem::path LibraryFixture::folder(const std::string& name) {
    auto p = dir.path() / name;
    std::filesystem::create_directories(p);
    return p;
}

// Some members are read now and some later. The catalogue loader, container probe, databaseOpens
// and realScanner must be set before this call, while picks, confirms, launcher and startScanner
// are looked up when a callback runs and may change afterwards.
LibraryViewModel::Environment LibraryFixture::environment() {
    LibraryViewModel::Environment env;
    env.settings = &settings;
    env.log = log.get();
    env.loadCatalog = loadCatalog;
    env.probeContainer = probeContainer;
    env.bookmarks = makeBookmarkStoreFolders(dir.path() / "bookmarks.json");
    const auto dbPath = dir.path() / "library.sqlite";
    env.databasePath = dbPath;
    const bool opens = databaseOpens;
    env.openDatabase = [dbPath, opens]() -> std::unique_ptr<PersistenceController> {
        if (!opens)
            throw std::runtime_error("database unavailable in this test");
        return std::make_unique<PersistenceController>(dbPath);
    };
    env.pickFolder = [this](const QString&, const QString&) -> std::optional<std::string> {
        if (picks.empty())
            return std::nullopt;
        auto p = picks.front();
        picks.pop_front();
        return p;
    };
    // The question is recorded before the answer is chosen, so a test can inspect it even when the
    // empty queue answers no.
    env.confirm = [this](const QString& title, const QString& message, const QString&) {
        questions.push_back(title + "\n" + message);
        if (confirms.empty())
            return false;
        const bool answer = confirms.front();
        confirms.pop_front();
        return answer;
    };
    env.reveal = env.openFile = [this](const std::string& path) { return launcher && launcher(path); };
    // Returns early, so startScanner and the test-fed channels play no part, and the standard
    // probe replaces any probeContainer set by the test.
    if (realScanner) {
        env.probeContainer = LibraryViewModel::Environment::standardContainerProbe;
        env.makeScanDriver = [this] { return ScanDriver::makeStandard(dir.path() / "scan-logs"); };
        return env;
    }
    env.makeScanDriver = [this] {
        ScanDriver::StartScanner start = startScanner;
        if (!start)
            start = [this](const ScanDriver::Request& request) {
                // Runs on the scan job's thread. Request and channel are added under one lock,
                // which keeps index n the same scan in both vectors.
                std::lock_guard lock(scansMutex_);
                requests_.push_back(request);
                channels_.push_back(std::make_shared<ScanEventChannel>());
                return ScanDriver::StartedScan{channels_.back(), nullptr};
            };
        return std::make_unique<ScanDriver>(start);
    };
    return env;
}

std::size_t LibraryFixture::scansStarted() {
    std::lock_guard lock(scansMutex_);
    return channels_.size();
}

std::shared_ptr<ScanEventChannel> LibraryFixture::channel(std::size_t n) {
    // Waits without holding the mutex, as scansStarted() takes it itself and std::mutex is not
    // recursive. For n = 0 the wait ends once one channel exists.
    if (!processEventsUntil([&] { return scansStarted() > n; }))
        throw std::runtime_error("scan " + std::to_string(n) + " was never started");
    std::lock_guard lock(scansMutex_);
    return channels_[n];
}

ScanDriver::Request LibraryFixture::request(std::size_t n) {
    // Called for its wait and its exception; the returned channel is not needed.
    channel(n);
    std::lock_guard lock(scansMutex_);
    return requests_[n];
}

std::unique_ptr<LibraryViewModel> LibraryFixture::makeModel() {
    return std::make_unique<LibraryViewModel>(environment());
}

std::unique_ptr<LibraryViewModel> LibraryFixture::makeReadyModel() {
    auto model = makeModel();
    // The predicate stays false, so this simply runs the event loop up to the limit. The start-up
    // restore gets its turn before awaitListing() looks for a listing to wait on.
    processEventsUntil([] { return false; }, 0.05);
    model->awaitListing();
    return model;
}

std::string LibraryFixture::debugLogText() const {
    std::ifstream in(log->fileURL());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Track makeTrack(const KestruneSupport::UUID& source, const std::string& path) {
    Track t;
    t.id = KestruneSupport::UUID::random();
    t.sourceID = source;
    t.fingerprint.absolutePath = path;
    t.fingerprint.size = 1000;
    t.fingerprint.mtime = KestruneSupport::Date::fromMilliseconds(1'700'000'000'000);
    return t;
}

void giveLongNames(Track& t) {
    t.tags.title = "An Extraordinarily Long Title (Extended Club Mix Remastered)";
    t.tags.artist = "Somebody With A Very Long Artist Name feat. Another Long Name";
    t.tags.album = "The Complete Collection Of Very Long Album Names Volume Twelve";
    t.codec = AudioCodec::flac;
    t.sampleRate = 96000;
    t.bitDepth = 24;
    t.grade = QualityGrade::excellent;
    t.bpm = 124;
    t.spectralCutoffHz = 21500;
    t.spectrumPoints = {SpectrumPoint{50, -20}, SpectrumPoint{1000, -25}, SpectrumPoint{10000, -40},
                        SpectrumPoint{20000, -70}};
}

} // namespace VelmoraTest
