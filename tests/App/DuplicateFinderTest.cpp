#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QPushButton>

#include <fmt/format.h>
#include <QTreeView>

#include "App/Duplicates/DuplicateConfirmationSheet.h"
#include "App/Duplicates/DuplicateFinderTab.h"
#include "App/Duplicates/DuplicateFinderViewModel.h"
#include "App/Duplicates/DuplicateGroupsModel.h"
#include "App/Duplicates/DuplicateRows.h"
#include "App/Duplicates/DuplicateStatusText.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Library/TrackTableView.h"
#include "App/Shared/LinesDelegate.h"
#include "App/Shell/MainWindow.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneSupport/FileReplace.h"
#include "tests/App/LibraryFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using namespace VelmoraTest;
namespace fs = std::filesystem;
using Phase = DuplicateFinderViewModel::Phase;
using Confirmation = DuplicateFinderViewModel::ConfirmationKind;
using KestruneSupport::UUID;

namespace {

// Two recordings, as melodies of changing tones (a fingerprint needs audio that moves).
std::string melody(int seed) {
    return fmt::format("aevalsrc=0.35*sin(2*PI*({}*pow(2\\,floor(mod(t*{}\\,12))/12))*t)"
                       "+0.25*sin(2*PI*({}*pow(2\\,floor(mod(t*{}\\,7))/12))*t):s={{rate}}",
                       180 + 37 * seed, 3 + seed, 420 + 53 * seed, 2 + seed);
}

// A synthetic print: `shared` hashes common to every print of the same `recording`, then noise.
Fingerprint print(int recording, int shared = 60, int own = 0, int salt = 0) {
    Fingerprint f;
    for (int i = 0; i < shared; ++i)
        f.hashes.push_back(static_cast<std::uint32_t>(recording * 100000 + i * 7 + 1));
    for (int i = 0; i < own; ++i)
        f.hashes.push_back(static_cast<std::uint32_t>(900000000 + salt * 1000 + i));
    f.sampleRateHz = 11025;
    f.durationSeconds = 120;
    f.analyzerVersion = AnalyzerVersions::fingerprint;
    return f;
}

// A library over a real database with one duplicate folder, and the tab's model over it.
struct DuplicatesSandbox {
    explicit DuplicatesSandbox(bool realScanner = false) {
        f.realScanner = realScanner;
        env = std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", (f.dir.path() / "data").string());
        library = f.makeReadyModel();
        music = f.folder("music");
    }

    void addFolder() {
        library->addFolder(music.string(), SourceKind::duplicateSource);
        source = library->duplicateFinderSources().back();
    }

    DuplicateFinderViewModel& model() {
        if (!vm)
            vm = std::make_unique<DuplicateFinderViewModel>(appContextOf(*library), *library);
        return *vm;
    }

    // A file of `bytes` bytes in the folder and its stored track.
    Track store(const std::string& name, std::optional<Fingerprint> fingerprint, AudioCodec codec,
                std::int64_t kbps = 0, std::string artist = {}, std::string title = {},
                std::size_t bytes = 4000) {
        const fs::path path = music / name;
        KestruneSupport::writeFileAtomically(path, std::string(bytes, 'x'));
        Track t;
        t.id = UUID::random();
        t.sourceID = source.id;
        t.fingerprint = *FileFingerprint::read(path);
        t.codec = codec;
        t.sampleRate = 44100;
        t.bitDepth = isLossless(codec) ? std::optional<std::int64_t>(16) : std::nullopt;
        if (kbps)
            t.declaredBitrateKbps = kbps;
        t.duration = 120;
        t.grade = QualityGrade::good;
        if (!artist.empty())
            t.tags.artist = artist;
        if (!title.empty())
            t.tags.title = title;
        t.audioFingerprint = std::move(fingerprint);
        library->store().persistence()->upsertTracks({t});
        return t;
    }

    void refresh() {
        ASSERT_TRUE(model().refresh());
        model().awaitIdle();
    }

    std::string debugLog() const { return f.debugLogText(); }

    LibraryFixture f;
    std::unique_ptr<ScopedEnvironment> env;
    std::unique_ptr<LibraryViewModel> library;
    fs::path music;
    SourceItem source;
    std::unique_ptr<DuplicateFinderViewModel> vm;
};

std::vector<std::string> duplicatesMessages(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        constexpr std::string_view domain = "[duplicates] ";
        const auto at = line.find(domain);
        if (at == std::string::npos)
            continue;
        std::string message = line.substr(at + domain.size());
        out.push_back(message.substr(0, message.find(" | ")));
    }
    return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

std::set<std::string> trashedNames(const fs::path& dataHome) {
    return folderNames(dataHome / "Trash" / "files");
}

} // namespace

// A new user adds a folder holding one recording as FLAC and as MP3 and another recording under the
// same tags: the real scan fingerprints them, the FLAC is kept, the MP3 pre-selected, and the three
// share a name collision.
TEST(DuplicateFinderViewModel, AddsAFolderScansItAndGroupsRealFingerprints) {
    DuplicatesSandbox s(true);
    AudioSpec audio;
    audio.seconds = 14;
    audio.signal = melody(0);
    audio.outputArgs = "-c:a flac -metadata artist=Kite -metadata title=Blue";
    makeAudio(s.music / "Blue.flac", audio);
    audio.outputArgs = "-c:a libmp3lame -b:a 192k -metadata artist=Kite -metadata title=Blue";
    makeAudio(s.music / "Blue.mp3", audio);
    audio.signal = melody(3);
    audio.outputArgs = "-c:a pcm_s16le -metadata artist=Kite -metadata title=Blue";
    makeAudio(s.music / "Blue (live).wav", audio);

    auto& vm = s.model();
    std::vector<Phase::Kind> phases;
    QObject::connect(&vm, &DuplicateFinderViewModel::phaseChanged,
                     [&] { phases.push_back(vm.phase().kind); });
    s.f.picks = {s.music.string()};
    ASSERT_TRUE(vm.addFolder());
    EXPECT_TRUE(vm.busy());
    EXPECT_FALSE(vm.refresh()); // one operation at a time
    ASSERT_TRUE(processEventsUntil([&] { return !vm.busy(); }, 300));
    EXPECT_TRUE(s.library->preferences().gradingSettings().fingerprintEnabled);
    EXPECT_TRUE(s.library->tracks().empty()); // the library tab's list is not the duplicates' list
    ASSERT_EQ(vm.phase().kind, Phase::Kind::ready) << vm.phase().message;
    EXPECT_EQ(phases, (std::vector<Phase::Kind>{Phase::Kind::computingFingerprints, Phase::Kind::loading,
                                                Phase::Kind::ready}));
    ASSERT_EQ(vm.tracksByID().size(), 3u);
    ASSERT_EQ(vm.acousticGroups().size(), 1u);
    const auto& group = vm.acousticGroups()[0];
    ASSERT_EQ(group.trackIDs.size(), 2u);
    EXPECT_GT(group.averageSimilarity, 0.85);
    const Track& winner = vm.tracksByID().at(vm.winnerByGroupID().at(group.id));
    EXPECT_EQ(winner.url().filename(), "Blue.flac");
    ASSERT_EQ(vm.checkedTrackIDs().size(), 1u);
    EXPECT_EQ(vm.tracksByID().at(*vm.checkedTrackIDs().begin()).url().filename(), "Blue.mp3");
    ASSERT_EQ(vm.nameCollisions().size(), 1u);
    EXPECT_EQ(vm.nameCollisions()[0].trackIDs.size(), 3u);
    EXPECT_EQ(vm.scoresByID().size(), 2u);

    const auto messages = duplicatesMessages(s.debugLog());
    const std::vector<std::string> expected = {"addFolder click",
                                               "addFolder: fingerprintEnabled set true",
                                               "addFolder: after panel",
                                               "addFolder: scan source",
                                               "addFolder: scan finished",
                                               "refresh begin",
                                               "refresh: loaded tracks from DB",
                                               "refresh: loaded fingerprints",
                                               "refresh: loaded aux",
                                               "refresh end: ready"};
    EXPECT_EQ(messages, expected);
    const std::string log = s.debugLog();
    EXPECT_TRUE(contains(log, "name_key_count=3 suppressed_acoustic=0 suppressed_names=0 threshold=0.85"));
    EXPECT_TRUE(contains(log, "[duplicates] refresh end: ready | collisions=1 groups=1"));
    EXPECT_TRUE(contains(log, "new_sources_count=1"));
}

// The library's own folder added in the Duplicates tab, and removed from there again: every library
// row stays through restarts, nothing is analysed twice, and a file the tab trashes leaves the
// library's list too.
TEST(DuplicateFinderViewModel, TheLibrarysOwnFolderKeepsEveryRowWhenAddedAndRemovedHere) {
    DuplicatesSandbox s(true);
    AudioSpec audio;
    audio.seconds = 14;
    audio.outputArgs = "-c:a flac";
    for (int i = 0; i < 3; ++i) {
        audio.signal = melody(i);
        makeAudio(s.music / fmt::format("t{}.flac", i), audio);
    }
    fs::copy_file(s.music / "t0.flac", s.music / "t0 copy.flac");
    const auto scanned = [&](LibraryViewModel& library) {
        return processEventsUntil([&] { return !library.isScanning(); }, 300);
    };
    // As `velmora --add-folder D --scan`.
    s.library->addFolder(s.music.string(), SourceKind::source);
    const SourceItem libraryFolder = s.library->librarySources().front();
    s.library->scan(libraryFolder, false);
    ASSERT_TRUE(scanned(*s.library));
    s.library->awaitCurrentScan();
    const auto rowsOf = [&](const UUID& folder) {
        std::map<std::string, std::pair<UUID, std::optional<QualityGrade>>> rows;
        for (const Track& t : s.library->store().persistence()->tracks(folder))
            rows[t.url().filename().string()] = {t.id, t.grade};
        return rows;
    };
    const auto before = rowsOf(libraryFolder.id);
    ASSERT_EQ(before.size(), 4u);
    const auto restart = [&] {
        s.vm.reset();
        s.library.reset();
        s.library = s.f.makeReadyModel();
    };

    // As `velmora --add-duplicates-folder D`, then a restart.
    s.f.picks = {s.music.string()};
    ASSERT_TRUE(s.model().addFolder());
    ASSERT_TRUE(processEventsUntil([&] { return !s.model().busy(); }, 300));
    ASSERT_EQ(s.model().acousticGroups().size(), 1u);
    const UUID finderFolder = s.library->duplicateFinderSources().front().id;
    EXPECT_EQ(rowsOf(finderFolder), before); // the same rows, found in the store rather than analysed again
    restart();
    EXPECT_EQ(rowsOf(libraryFolder.id), before);
    s.library->loadCachedTracks(libraryFolder.id);
    EXPECT_TRUE(processEventsUntil([&] { return s.library->tracks().size() == 4; }));

    // The tab trashes the copy: it leaves the library's list and both folders' rows.
    auto& vm = s.model();
    ASSERT_TRUE(vm.refresh());
    vm.awaitIdle();
    ASSERT_EQ(vm.checkedTrackIDs().size(), 1u);
    const UUID copy = *vm.checkedTrackIDs().begin();
    ASSERT_TRUE(vm.requestMoveToTrash());
    ASSERT_TRUE(vm.performAction(*vm.presentingConfirmation(), ConflictStrategy::appendTimestamp));
    vm.awaitIdle();
    ASSERT_EQ(vm.lastActionReport()->moved, 1);
    EXPECT_EQ(s.library->tracks().size(), 3u);
    for (const Track& t : s.library->tracks())
        EXPECT_NE(t.id, copy);
    auto kept = before;
    kept.erase("t0 copy.flac");
    EXPECT_EQ(rowsOf(libraryFolder.id), kept);
    EXPECT_EQ(rowsOf(finderFolder), kept);

    // Removing the folder from the Duplicates tab, then a restart: the library keeps every row.
    ASSERT_TRUE(vm.removeFolder(finderFolder));
    vm.awaitIdle();
    restart();
    EXPECT_EQ(s.library->librarySources().size(), 1u);
    EXPECT_TRUE(s.library->duplicateFinderSources().empty());
    EXPECT_EQ(rowsOf(libraryFolder.id), kept);
}

TEST(DuplicateFinderViewModel, RefreshEndsInEachPhaseWithItsLogLine) {
    DuplicatesSandbox s;
    auto& vm = s.model();
    s.refresh(); // no folders
    EXPECT_EQ(vm.phase().kind, Phase::Kind::noTracks);
    s.addFolder();
    s.store("a.flac", std::nullopt, AudioCodec::flac);
    s.refresh();
    EXPECT_EQ(vm.phase().kind, Phase::Kind::noFingerprints);
    EXPECT_TRUE(vm.tracksByID().empty()); // only the findings' members are held

    // A store whose fingerprints cannot be read: the failure and its reason.
    s.library->store().persistence()->dbPool().write(
        [](DatabaseConnection& db) { db.executeScript("DROP TABLE fingerprint"); });
    DuplicateFinderViewModel broken(appContextOf(*s.library), *s.library);
    ASSERT_TRUE(broken.refresh());
    broken.awaitIdle();
    ASSERT_EQ(broken.phase().kind, Phase::Kind::failed);
    EXPECT_EQ(broken.phase().message, "The library could not be read: the details are in the debug log.");
    EXPECT_TRUE(contains(s.debugLog(), "[duplicates] refresh end: failed | error=SQLite error"));
    EXPECT_TRUE(contains(s.debugLog(), "no such table"));
    EXPECT_TRUE(contains(s.debugLog(), "[duplicates] refresh end: noTracks"));
    EXPECT_TRUE(contains(s.debugLog(), "[duplicates] refresh end: noFingerprints"));
}

// Which copy is kept: the best keep-score, the first member on a tie; the others are selected.
TEST(DuplicateFinderViewModel, WinnerAndDefaultSelection) {
    struct Case {
        const char* name;
        std::vector<std::pair<AudioCodec, std::int64_t>> members; // codec, kbps
        int winner;                                               // index into members
    };
    const std::vector<Case> cases = {
        {"lossless beats lossy", {{AudioCodec::mp3, 320}, {AudioCodec::flac, 0}}, 1},
        {"higher bitrate wins", {{AudioCodec::mp3, 128}, {AudioCodec::mp3, 320}}, 1},
        {"three copies", {{AudioCodec::mp3, 192}, {AudioCodec::flac, 0}, {AudioCodec::aac, 256}}, 1},
        {"a tie keeps the first listed", {{AudioCodec::mp3, 320}, {AudioCodec::mp3, 320}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuplicatesSandbox s;
        s.addFolder();
        std::vector<Track> tracks;
        for (std::size_t i = 0; i < c.members.size(); ++i)
            tracks.push_back(s.store(fmt::format("copy{}.bin", i), print(1, 60, 4, static_cast<int>(i)),
                                     c.members[i].first, c.members[i].second));
        s.refresh();
        auto& vm = s.model();
        ASSERT_EQ(vm.acousticGroups().size(), 1u);
        const auto& group = vm.acousticGroups()[0];
        const UUID expected =
            c.winner >= 0 ? tracks[static_cast<std::size_t>(c.winner)].id : group.trackIDs.front();
        EXPECT_EQ(vm.winnerByGroupID().at(group.id), expected);
        std::unordered_set<UUID> others;
        for (const auto& id : group.trackIDs)
            if (id != expected)
                others.insert(id);
        EXPECT_EQ(vm.checkedTrackIDs(), others);
        EXPECT_EQ(vm.scoresByID().size(), c.members.size());
        // The bytes to recover come with the refresh's ticks.
        std::int64_t bytes = 0;
        for (const Track& t : tracks)
            if (others.contains(t.id))
                bytes += t.fingerprint.size;
        EXPECT_GT(bytes, 0);
        EXPECT_EQ(vm.totalBytesSelected(), bytes);
    }
}

TEST(DuplicateFinderViewModel, SuppressionsLastAfterReopeningAndShowWhenAsked) {
    DuplicatesSandbox s;
    s.addFolder();
    const Track a = s.store("a.flac", print(1), AudioCodec::flac, 0, "Kite", "Blue");
    const Track b = s.store("b.mp3", print(1), AudioCodec::mp3, 320, "Kite", "Blue");
    const Track c = s.store("c.wav", print(2), AudioCodec::wav, 0, "Kite", "Blue");
    s.store("d.mp3", print(3), AudioCodec::mp3, 320, "Other", "Tune");
    s.store("e.mp3", print(3), AudioCodec::mp3, 128, "Other", "Tune");
    s.refresh();
    auto& vm = s.model();
    ASSERT_EQ(vm.acousticGroups().size(), 2u);
    ASSERT_EQ(vm.nameCollisions().size(), 1u);
    std::string groupID;
    for (const auto& g : vm.acousticGroups())
        if (std::find(g.trackIDs.begin(), g.trackIDs.end(), a.id) != g.trackIDs.end())
            groupID = g.id;
    // The winner of the group cannot be checked through the collision.
    EXPECT_FALSE(vm.toggleChecked(a.id));
    EXPECT_FALSE(vm.checkedTrackIDs().contains(a.id));
    EXPECT_TRUE(vm.toggleChecked(c.id));
    EXPECT_TRUE(vm.checkedTrackIDs().contains(c.id));
    EXPECT_TRUE(contains(s.debugLog(), "now_checked=true track_id=" + c.id.uuidString()));

    ASSERT_TRUE(vm.suppressGroup(groupID));
    vm.awaitIdle();
    ASSERT_TRUE(vm.suppressCollision("kite|blue"));
    vm.awaitIdle();
    EXPECT_EQ(vm.acousticGroups().size(), 1u);
    EXPECT_TRUE(vm.nameCollisions().empty());
    EXPECT_FALSE(vm.checkedTrackIDs().contains(c.id)); // the refresh restored the default selection

    // A new launch over the same database: still gone; "Show suppressed" lists them, marked and unselected.
    s.vm.reset();
    s.library.reset();
    s.library = s.f.makeReadyModel();
    DuplicateFinderViewModel again(appContextOf(*s.library), *s.library);
    ASSERT_TRUE(again.refresh());
    again.awaitIdle();
    EXPECT_EQ(again.acousticGroups().size(), 1u);
    EXPECT_TRUE(again.nameCollisions().empty());
    again.setShowSuppressed(true);
    again.awaitIdle();
    ASSERT_EQ(again.acousticGroups().size(), 2u);
    EXPECT_EQ(again.acousticGroups()[1].id, groupID);
    EXPECT_TRUE(again.isSuppressedGroup(groupID));
    ASSERT_EQ(again.nameCollisions().size(), 1u);
    EXPECT_TRUE(again.isSuppressedCollision("kite|blue"));
    EXPECT_FALSE(again.checkedTrackIDs().contains(b.id));
    EXPECT_EQ(again.checkedTrackIDs().size(), 1u); // only the other group's copy
    // The threshold of the settings regroups: at 1.0 the partly shared prints no longer match.
    s.store("f.mp3", print(3, 30, 30, 9), AudioCodec::mp3, 128);
    again.setShowSuppressed(false);
    again.awaitIdle();
    ASSERT_EQ(again.acousticGroups().size(), 1u);
    EXPECT_EQ(again.acousticGroups()[0].trackIDs.size(), 2u);
    s.library->preferences().setDuplicateMatchThreshold(0.5);
    again.awaitIdle();
    EXPECT_EQ(again.matchThreshold(), 0.5);
    EXPECT_EQ(again.acousticGroups()[0].trackIDs.size(), 3u);
    EXPECT_TRUE(contains(s.debugLog(), "threshold=0.5"));
}

// A file trashed or renamed from the library's table leaves (or follows) the Duplicates findings
// at once: nothing gone stays ticked, counted or listed, and the groups are made again without it.
TEST(DuplicateFinderViewModel, FilesTrashedOrRenamedInTheLibraryLeaveOrFollowTheFindings) {
    DuplicatesSandbox s;
    s.addFolder();
    s.store("keep.flac", print(1), AudioCodec::flac);
    const Track copy = s.store("copy.mp3", print(1), AudioCodec::mp3, 192, "Kite", "Blue");
    const Track other = s.store("other.wav", print(2), AudioCodec::wav, 0, "Kite", "Blue");
    s.refresh();
    auto& vm = s.model();
    ASSERT_EQ(vm.acousticGroups().size(), 1u);
    ASSERT_EQ(vm.nameCollisions().size(), 1u);
    ASSERT_EQ(vm.checkedTrackIDs(), std::unordered_set<UUID>{copy.id});
    s.library->loadCachedTracks(s.source.id);
    ASSERT_TRUE(processEventsUntil([&] { return s.library->tracks().size() == 3; }));

    // Renamed in the library: the finding lists the file under its new name.
    const fs::path renamed = s.music / "other (live).wav";
    fs::rename(other.url(), renamed);
    s.library->updateTrackFingerprint(other.id, *FileFingerprint::read(renamed));
    ASSERT_TRUE(vm.tracksByID().contains(other.id));
    EXPECT_EQ(vm.tracksByID().at(other.id).url(), renamed);

    // Trashed from the library's table.
    TrackTableView table(*s.library);
    bool tickedWhenGone = true;
    std::size_t listedWhenGone = 0;
    QObject::connect(s.library.get(), &LibraryViewModel::tracksLeft, [&] {
        // The library's list has dropped it; the findings have too, before any refresh.
        tickedWhenGone = vm.checkedTrackIDs().contains(copy.id);
        listedWhenGone = vm.tracksByID().count(copy.id);
    });
    table.performTrash({copy.id});
    // The list may drop the file twice: when its check of the listed files finds it gone, and when
    // the trash ends.
    ASSERT_TRUE(
        processEventsUntil([&] { return s.library->tracks().size() == 2 && !table.isFileActionRunning(); }));
    EXPECT_EQ(trashedNames(s.f.dir.path() / "data"), std::set<std::string>{"copy.mp3"});
    EXPECT_FALSE(vm.checkedTrackIDs().contains(copy.id));
    EXPECT_FALSE(vm.tracksByID().contains(copy.id));
    EXPECT_EQ(vm.totalSelectedCount(), 0);
    EXPECT_EQ(vm.totalBytesSelected(), 0);
    for (const auto& row : vm.listRows())
        EXPECT_NE(row.track, std::optional<UUID>(copy.id));
    vm.awaitIdle();
    EXPECT_FALSE(tickedWhenGone);
    EXPECT_EQ(listedWhenGone, 0u);
    // Regrouped without it: one file is no group, and one name no collision.
    EXPECT_TRUE(vm.acousticGroups().empty());
    EXPECT_TRUE(vm.nameCollisions().empty());
    EXPECT_TRUE(vm.checkedTrackIDs().empty());
}

// Moving to the Trash: the files reach the real Trash, leave the database's list and the library's
// list, and the user is told the counts. A file rewritten since its scan stays where it is.
TEST(DuplicateFinderViewModel, TrashesCheckedFilesButNotOnesChangedSinceTheScan) {
    DuplicatesSandbox s;
    s.addFolder();
    s.store("keep.flac", print(1), AudioCodec::flac);
    const Track copy = s.store("copy.mp3", print(1), AudioCodec::mp3, 320);
    s.store("keep2.flac", print(2), AudioCodec::flac);
    const Track changed = s.store("changed.mp3", print(2), AudioCodec::mp3, 320);
    s.library->setTracks({copy, changed});
    s.refresh();
    auto& vm = s.model();
    ASSERT_EQ(vm.checkedTrackIDs().size(), 2u);
    ASSERT_TRUE(vm.requestMoveToTrash());
    ASSERT_EQ(vm.presentingConfirmation(), (Confirmation{Confirmation::Kind::trash, {}}));
    ASSERT_EQ(vm.pendingActionTracks().size(), 2u);
    // The file is rewritten after the scan (and after the question was asked).
    KestruneSupport::writeFileAtomically(changed.url(), std::string(5000, 'y'));
    ASSERT_TRUE(vm.performAction(*vm.presentingConfirmation(), ConflictStrategy::appendTimestamp));
    EXPECT_FALSE(vm.presentingConfirmation());
    EXPECT_TRUE(vm.pendingActionTracks().empty());
    vm.awaitIdle();
    EXPECT_EQ(trashedNames(s.f.dir.path() / "data"), std::set<std::string>{"copy.mp3"});
    EXPECT_TRUE(fs::exists(s.f.dir.path() / "data" / "Trash" / "info" / "copy.mp3.trashinfo"));
    EXPECT_TRUE(fs::exists(changed.url()));
    ASSERT_TRUE(vm.lastActionReport());
    EXPECT_EQ(vm.lastActionReport()->moved, 1);
    EXPECT_EQ(vm.lastActionReport()->failed, 1);
    EXPECT_FALSE(vm.lastActionReport()->recordError);
    EXPECT_TRUE(contains(vm.lastActionReport()->firstError, "changed since it was scanned"));
    EXPECT_TRUE(contains(s.debugLog(), "[duplicates] performAction done | failed=1"));
    ASSERT_EQ(s.library->tracks().size(), 1u);
    EXPECT_EQ(s.library->tracks()[0].id, changed.id);
    EXPECT_EQ(vm.trackCount(), 3u);
    EXPECT_EQ(vm.tracksByID().size(), 2u); // the members of the group left
    EXPECT_FALSE(vm.tracksByID().contains(copy.id));
    EXPECT_EQ(vm.acousticGroups().size(), 1u); // the changed file is still listed
}

// "Move Aside and Start a New Library" closes the store only once nothing of this tab still works
// in it: a refresh that writes a suppression ends first and runs again on the new library; a trash
// records what it moved in the library it came from, and its report still reaches the user.
TEST(DuplicateFinderViewModel, MovingTheLibraryAsideWaitsForItsRefreshOrMove) {
    for (const bool move : {false, true}) {
        SCOPED_TRACE(move ? "move to the Trash" : "refresh with a suppression");
        DuplicatesSandbox s;
        s.addFolder();
        s.store("keep.flac", print(1), AudioCodec::flac);
        const Track copy = s.store("copy.mp3", print(1), AudioCodec::mp3, 320);
        s.refresh();
        auto& vm = s.model();
        ASSERT_EQ(vm.acousticGroups().size(), 1u);
        const fs::path database = s.f.dir.path() / "library.sqlite";
        fs::path movedTo;
        {
            // The job's write waits for this lock, so the job is inside the store when it closes.
            HeldWriteLock lock(database, std::chrono::milliseconds(600));
            if (move) {
                ASSERT_TRUE(vm.requestMoveToTrash());
                ASSERT_TRUE(
                    vm.performAction(*vm.presentingConfirmation(), ConflictStrategy::appendTimestamp));
            } else {
                ASSERT_TRUE(vm.suppressGroup(vm.acousticGroups()[0].id));
            }
            processEventsUntil([] { return false; }, 0.2);
            ASSERT_TRUE(vm.busy());
            movedTo = s.library->moveDamagedLibraryAside();
        }
        ASSERT_TRUE(processEventsUntil([&] { return !vm.busy(); }, 30));
        // The new library lists the folder but none of its tracks yet: the findings went with the old.
        EXPECT_EQ(vm.phase().kind, Phase::Kind::noTracks);
        EXPECT_TRUE(vm.acousticGroups().empty());
        const std::string recorded = querySQL(movedTo, move ? "SELECT COUNT(*) FROM action_log"
                                                            : "SELECT COUNT(*) FROM dedup_suppression")
                                         .at(0);
        EXPECT_EQ(recorded, "1");
        if (move) {
            EXPECT_EQ(trashedNames(s.f.dir.path() / "data"), std::set<std::string>{"copy.mp3"});
            ASSERT_TRUE(vm.lastActionReport());
            EXPECT_EQ(vm.lastActionReport()->moved, 1);
            EXPECT_FALSE(vm.lastActionReport()->recordError);
            EXPECT_FALSE(fs::exists(copy.url()));
        }
    }
}

// Each conflict strategy, into a review folder that already holds a file of the same name.
TEST(DuplicateFinderViewModel, MovesToAReviewFolderUnderEachConflictStrategy) {
    struct Case {
        ConflictStrategy strategy;
        int moved;
        int skipped;
    };
    for (const auto& c : {Case{ConflictStrategy::appendTimestamp, 1, 0},
                          Case{ConflictStrategy::appendCounter, 1, 0}, Case{ConflictStrategy::skip, 0, 1}}) {
        SCOPED_TRACE(static_cast<int>(c.strategy));
        DuplicatesSandbox s;
        s.addFolder();
        s.store("keep.flac", print(1), AudioCodec::flac);
        const Track copy = s.store("copy.mp3", print(1), AudioCodec::mp3, 320);
        const fs::path review = s.f.folder("review");
        KestruneSupport::writeFileAtomically(review / "copy.mp3", "earlier");
        s.refresh();
        auto& vm = s.model();
        s.f.picks = {review.string()};
        ASSERT_TRUE(vm.requestMoveToReview());
        ASSERT_EQ(vm.presentingConfirmation()->id(), "review");
        ASSERT_TRUE(vm.performAction(*vm.presentingConfirmation(), c.strategy));
        vm.awaitIdle();
        ASSERT_TRUE(vm.lastActionReport());
        EXPECT_EQ(vm.lastActionReport()->moved, c.moved);
        EXPECT_EQ(vm.lastActionReport()->skipped, c.skipped);
        EXPECT_EQ(readText(review / "copy.mp3"), "earlier");
        const auto names = folderNames(review);
        EXPECT_EQ(names.size(), 1u + static_cast<std::size_t>(c.moved));
        EXPECT_EQ(names.contains("copy (1).mp3"), c.strategy == ConflictStrategy::appendCounter);
        EXPECT_EQ(fs::exists(copy.url()), c.moved == 0);
        EXPECT_EQ(vm.acousticGroups().size(), c.moved == 0 ? 1u : 0u);
        // The review folder is remembered: the next request asks nothing.
        s.f.picks.clear();
        if (c.moved == 0) {
            EXPECT_TRUE(vm.requestMoveToReview());
            vm.cancelConfirmation();
        }
    }
}

// A move whose outcome cannot be recorded says so; the moves themselves stand.
TEST(DuplicateFinderViewModel, TellsWhenTheOutcomesCouldNotBeRecorded) {
    DuplicatesSandbox s;
    s.addFolder();
    s.store("keep.flac", print(1), AudioCodec::flac);
    const Track copy = s.store("copy.mp3", print(1), AudioCodec::mp3, 320);
    s.library->store().persistence()->dbPool().write([](DatabaseConnection& db) {
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON action_log BEGIN SELECT RAISE(ABORT, 'log "
                   "refused'); END");
    });
    s.refresh();
    auto& vm = s.model();
    ASSERT_TRUE(vm.requestMoveToTrash());
    ASSERT_TRUE(vm.performAction(*vm.presentingConfirmation(), ConflictStrategy::appendTimestamp));
    vm.awaitIdle();
    ASSERT_TRUE(vm.lastActionReport());
    EXPECT_EQ(vm.lastActionReport()->moved, 1);
    ASSERT_TRUE(vm.lastActionReport()->recordError);
    // The user reads what it means; the database's own words go to the debug log.
    EXPECT_TRUE(contains(*vm.lastActionReport()->recordError, "could not be recorded in the library"));
    EXPECT_FALSE(contains(*vm.lastActionReport()->recordError, "log refused"));
    EXPECT_FALSE(fs::exists(copy.url()));
    EXPECT_TRUE(contains(s.debugLog(), "record_error="));
    EXPECT_TRUE(contains(s.debugLog(), "log refused"));
    const QString text = DuplicateStatusText::actionReport(*vm.lastActionReport());
    EXPECT_TRUE(text.contains("Moved 1 file to the Trash"));
    EXPECT_TRUE(text.contains("could not be recorded in the library"));
}

// A file trashed elsewhere after the refresh is counted as not moved, and the report gives the
// reason without claiming that the file stayed where it was.
TEST(DuplicateFinderViewModel, AFileGoneSinceTheRefreshIsReportedWithItsReason) {
    DuplicatesSandbox s;
    s.addFolder();
    s.store("keep.flac", print(1), AudioCodec::flac);
    const Track copy = s.store("copy.mp3", print(1), AudioCodec::mp3, 320);
    s.refresh();
    auto& vm = s.model();
    ASSERT_TRUE(vm.requestMoveToTrash());
    fs::remove(copy.url());
    ASSERT_TRUE(vm.performAction(*vm.presentingConfirmation(), ConflictStrategy::appendTimestamp));
    vm.awaitIdle();
    ASSERT_TRUE(vm.lastActionReport());
    EXPECT_EQ(vm.lastActionReport()->failed, 1);
    EXPECT_EQ(DuplicateStatusText::actionReport(*vm.lastActionReport()),
              "Moved 0 files to the Trash \u00B7 1 file was not moved: The file is no longer where it was "
              "scanned.");
}

TEST(DuplicateFinderContent, ActionReportTexts) {
    using Report = DuplicateFinderViewModel::ActionReport;
    using Kind = DuplicateFinderViewModel::ConfirmationKind::Kind;
    const std::string reason = "The drive is read-only.";
    struct Case {
        Report report;
        const char* text;
    };
    const Case cases[] = {
        {{Kind::trash, 1, 0, 0, {}, {}}, "Moved 1 file to the Trash"},
        {{Kind::reviewFolder, 3, 0, 0, {}, {}}, "Moved 3 files to the review folder"},
        {{Kind::reviewFolder, 1, 2, 0, {}, {}},
         "Moved 1 file to the review folder \u00B7 2 skipped (name taken at the "
         "destination)"},
        {{Kind::reviewFolder, 0, 0, 1, reason, {}},
         "Moved 0 files to the review folder \u00B7 1 file was not moved: The drive is read-only."},
        {{Kind::trash, 2, 0, 3, reason, std::string("The outcomes for 2 files could not be recorded.")},
         "Moved 2 files to the Trash \u00B7 3 files were not moved. The first: The drive is read-only.\n"
         "The outcomes for 2 files could not be recorded."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DuplicateStatusText::actionReport(c.report).toStdString(), c.text);
}

// Review folders on filesystems of their own: another filesystem, a full one, a read-only one.
// Every file is either moved whole or still where it was, and the failures are counted.
TEST(DuplicateFinderViewModel, ReviewFolderOnAnotherFullOrReadOnlyFilesystem) {
    struct Case {
        const char* name;
        std::size_t mountBytes;
        bool readOnly;
        int moved;
    };
    for (const auto& c : {Case{"another filesystem", 4 << 20, false, 2}, Case{"full", 6000, false, 0},
                          Case{"read-only", 1 << 20, true, 0}}) {
        SCOPED_TRACE(c.name);
        DuplicatesSandbox s;
        std::string whyNot;
        auto mount = ScratchMount::tmpfs(s.f.dir.path() / "mnt", c.mountBytes, whyNot);
        if (!mount)
            GTEST_SKIP() << "needs a tmpfs mount: " << whyNot;
        if (c.readOnly && !mount->remountReadOnly(whyNot))
            GTEST_SKIP() << "needs a read-only remount: " << whyNot;
        s.addFolder();
        s.store("keep1.flac", print(1), AudioCodec::flac);
        const Track a = s.store("a.mp3", print(1), AudioCodec::mp3, 320, {}, {}, 20000);
        s.store("keep2.flac", print(2), AudioCodec::flac);
        const Track b = s.store("b.mp3", print(2), AudioCodec::mp3, 320, {}, {}, 20000);
        s.refresh();
        auto& vm = s.model();
        s.f.picks = {mount->path().string()};
        ASSERT_TRUE(vm.requestMoveToReview());
        ASSERT_TRUE(vm.performAction(*vm.presentingConfirmation(), ConflictStrategy::appendCounter));
        vm.awaitIdle();
        ASSERT_TRUE(vm.lastActionReport());
        EXPECT_EQ(vm.lastActionReport()->moved, c.moved);
        EXPECT_EQ(vm.lastActionReport()->failed, 2 - c.moved);
        for (const Track& t : {a, b}) {
            const bool inPlace = fs::exists(t.url());
            const bool moved = fs::exists(mount->path() / t.url().filename());
            EXPECT_NE(inPlace, moved) << t.fingerprint.absolutePath;
            EXPECT_EQ(fs::file_size(moved ? mount->path() / t.url().filename() : t.url()), 20000u);
        }
        // Nothing half-written is left in the review folder.
        for (const auto& name : folderNames(mount->path()))
            EXPECT_TRUE(name == "a.mp3" || name == "b.mp3") << name;
        EXPECT_EQ(vm.acousticGroups().size(), static_cast<std::size_t>(2 - c.moved));
    }
}

TEST(DuplicateFinderViewModel, AFolderRemovedDuringItsScanEndsTheOperation) {
    DuplicatesSandbox s(true);
    AudioSpec audio;
    audio.seconds = 10;
    audio.signal = melody(1);
    audio.outputArgs = "-c:a pcm_s16le";
    for (int i = 0; i < 6; ++i)
        makeAudio(s.music / fmt::format("take{}.wav", i), audio);
    auto& vm = s.model();
    s.f.picks = {s.music.string()};
    ASSERT_TRUE(vm.addFolder());
    ASSERT_TRUE(processEventsUntil([&] { return s.library->isScanning(); }, 30));
    fs::remove_all(s.music);
    ASSERT_TRUE(processEventsUntil([&] { return !vm.busy(); }, 300));
    EXPECT_NE(vm.phase().kind, Phase::Kind::computingFingerprints);
    EXPECT_NE(vm.phase().kind, Phase::Kind::loading);
    EXPECT_TRUE(contains(s.debugLog(), "[duplicates] addFolder: scan finished"));
    // The next refresh still works.
    s.refresh();
    EXPECT_NE(vm.phase().kind, Phase::Kind::loading);
}

TEST(DuplicateFinderTab, WithoutADatabaseItOffersToAddAFolder) {
    LibraryFixture f;
    f.databaseOpens = false;
    auto library = f.makeReadyModel();
    DuplicateFinderTab tab(appContextOf(*library), *library);
    EXPECT_EQ(tab.viewModel(), nullptr);
    tab.startFirstLoad();
    tab.startFirstLoad();
    ASSERT_NE(tab.viewModel(), nullptr);
    ASSERT_TRUE(processEventsUntil(
        [&] { return tab.viewModel()->phase().kind != Phase::Kind::idle && !tab.viewModel()->busy(); }));
    EXPECT_EQ(tab.viewModel()->phase().kind, Phase::Kind::noTracks);
    EXPECT_EQ(tab.content()->page(), 3);
    EXPECT_EQ(tab.content()->statusLineText(), "No music folders added yet");
}

TEST(DuplicateFinderTab, ListsFindingsAndDrivesSelectionSheetAndPlayer) {
    DuplicatesSandbox s;
    s.addFolder();
    const Track keep = s.store("keep.flac", print(1), AudioCodec::flac, 0, "Kite", "Blue", 5'000'000);
    const Track copy = s.store("copy.mp3", print(1), AudioCodec::mp3, 320, "Kite", "Blue", 4'000'000);
    const Track other = s.store("other.wav", print(2), AudioCodec::wav, 0, "Kite", "Blue", 3'000'000);
    auto& vm = s.model();
    DuplicateFinderContent content(vm, *s.library, s.library->desktop());
    EXPECT_EQ(content.page(), 0); // loading
    EXPECT_EQ(content.statusLineText(), "Idle");
    s.refresh();
    ASSERT_EQ(vm.phase().kind, Phase::Kind::ready);
    EXPECT_EQ(content.page(), 5);
    EXPECT_EQ(content.topBarCountText(), "1 duplicate group \u00B7 1 name collision");
    EXPECT_EQ(content.statusLineText(),
              "Ready \u00B7 3 tracks \u00B7 1 duplicate group \u00B7 1 name collision");
    EXPECT_TRUE(content.bottomBarVisible());
    EXPECT_EQ(content.selectionText(), QString::fromStdString("1 selected \u00B7 4 MB to recover"));

    auto& model = content.groupsModel();
    // Two sections, the group and its two files, the collision with its note and three files.
    ASSERT_EQ(model.rowCount(), 10);
    const QModelIndex group = model.index(1, 0);
    const auto lines = group.data(LinesDelegate::kLinesRole).toList();
    EXPECT_EQ(LinesDelegate::Line::fromVariant(lines[0]).text, "\u25BE Kite \u2014 Blue");
    EXPECT_EQ(LinesDelegate::Line::fromVariant(lines[1]).text, "2 files \u00B7 4 MB recoverable");
    EXPECT_EQ(model.index(1, DuplicateGroupsModel::infoColumn).data().toString(), "100% match");
    // The collision is titled by the names its files carry, never by the key that matched them.
    const QModelIndex collision = model.index(5, 0);
    ASSERT_EQ(model.kind(collision), DuplicateGroupsModel::Kind::collision);
    const auto collisionLines = collision.data(LinesDelegate::kLinesRole).toList();
    EXPECT_EQ(LinesDelegate::Line::fromVariant(collisionLines[0]).text, "\u25BE Kite \u2014 Blue");
    EXPECT_EQ(LinesDelegate::Line::fromVariant(collisionLines[1]).text, "3 files");
    // Beside the check boxes, its files' reveal buttons say what they are: no second column of
    // empty squares.
    const QModelIndex reveal =
        model.indexOfTrack(other.id, true).siblingAtColumn(DuplicateGroupsModel::revealColumn);
    EXPECT_EQ(reveal.data(Qt::DisplayRole).toString(), "Reveal");
    EXPECT_FALSE(reveal.data(Qt::DecorationRole).isValid());
    content.activate(group); // collapses the group and opens it again
    EXPECT_EQ(model.rowCount(), 8);
    content.activate(model.index(1, 0));
    EXPECT_EQ(model.rowCount(), 10);

    // The winner's box cannot be changed, in its group or in the collision; the copy's can.
    const QModelIndex winnerRow = model.indexOfTrack(keep.id, false);
    const QModelIndex copyRow = model.indexOfTrack(copy.id, false);
    EXPECT_FALSE(model.flags(winnerRow) & Qt::ItemIsUserCheckable);
    EXPECT_EQ(winnerRow.data(Qt::ToolTipRole).toString(), "Best version");
    EXPECT_FALSE(model.flags(model.indexOfTrack(keep.id, true)) & Qt::ItemIsUserCheckable);
    EXPECT_TRUE(model.flags(model.indexOfTrack(other.id, true)) & Qt::ItemIsUserCheckable);
    EXPECT_EQ(copyRow.data(Qt::CheckStateRole).toInt(), Qt::Checked);
    ASSERT_TRUE(model.setData(copyRow, Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_FALSE(content.bottomBarVisible());
    ASSERT_TRUE(model.setData(copyRow, Qt::Checked, Qt::CheckStateRole));
    ASSERT_TRUE(model.setData(model.indexOfTrack(other.id, true), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(content.selectionText(), QString::fromStdString("2 selected \u00B7 7 MB to recover"));

    // The play button hands the file to the player.
    std::vector<UUID> played;
    QObject::connect(&content, &DuplicateFinderContent::playRequested,
                     [&](const Track& t) { played.push_back(t.id); });
    content.activate(copyRow.siblingAtColumn(DuplicateGroupsModel::actionColumn));
    EXPECT_EQ(played, std::vector<UUID>{copy.id});

    // The sheet: its texts, and its controls while the move runs.
    content.moveToTrashButton().click();
    ASSERT_NE(content.sheet(), nullptr);
    EXPECT_EQ(content.sheet()->title(), "Move 2 files to \u232B Trash?");
    EXPECT_EQ(content.sheet()->moveButton().text(), "Move 2 files \u2192");
    EXPECT_EQ(content.sheet()->strategyPicker(), nullptr);
    EXPECT_EQ(content.sheet()->destinationLabel().text(), "Destination: Trash (recoverable until emptied)");
    content.sheet()->cancelButton().click();
    EXPECT_FALSE(vm.presentingConfirmation());
    processEventsUntil([&] { return content.sheet() == nullptr; }, 2);
    EXPECT_EQ(content.sheet(), nullptr);

    content.moveToTrashButton().click();
    ASSERT_NE(content.sheet(), nullptr);
    content.sheet()->moveButton().click();
    EXPECT_TRUE(vm.busy());
    EXPECT_FALSE(content.refreshButton().isEnabled());
    EXPECT_FALSE(content.showSuppressedButton().isEnabled());
    EXPECT_FALSE(model.flags(model.indexOfTrack(other.id, true)) & Qt::ItemIsUserCheckable);
    vm.awaitIdle();
    EXPECT_TRUE(content.refreshButton().isEnabled());
    EXPECT_EQ(content.reportText(), "Moved 2 files to the Trash");
    EXPECT_EQ(content.page(), 6); // nothing left to review
    EXPECT_EQ(content.statusLineText(),
              "Ready \u00B7 1 track \u00B7 0 duplicate groups \u00B7 0 name collisions");
}

namespace {

// A click of the mouse where the view draws a row's check box.
void clickCheckBox(QTreeView& view, const QModelIndex& index) {
    QStyleOptionViewItem option;
    option.initFrom(&view);
    option.rect = view.visualRect(index).adjusted(index.data(LinesDelegate::kIndentRole).toInt(), 0, 0, 0);
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    option.state |= QStyle::State_Enabled;
    const QPoint at =
        view.style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &view).center();
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, at, view.viewport()->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &event);
    }
}

// The list's first row of `kind`; invalid when it has none.
QModelIndex firstRowOf(const DuplicateGroupsModel& model, DuplicateGroupsModel::Kind kind) {
    for (int r = 0; r < model.rowCount(); ++r)
        if (model.kind(model.index(r, 0)) == kind)
            return model.index(r, 0);
    return {};
}

} // namespace

// The list follows the mouse: a click on a box ticks or unticks it, the user's choice outlives
// refreshes, a collision's note counts what of it is selected, the playing file's button pauses, and
// collision files can be revealed.
TEST(DuplicateFinderTab, ClickedBoxesToggleAndStayAsTheUserLeftThem) {
    DuplicatesSandbox s;
    s.addFolder();
    s.store("keep.flac", print(1), AudioCodec::flac, 0, "Kite", "Blue", 5'000'000);
    const Track copy = s.store("copy.mp3", print(1), AudioCodec::mp3, 320, "Kite", "Blue", 4'000'000);
    const Track other = s.store("other.wav", print(2), AudioCodec::wav, 0, "Kite", "Blue", 3'000'000);
    auto& vm = s.model();
    DuplicateFinderContent content(vm, *s.library, s.library->desktop());
    content.resize(1000, 700);
    content.show();
    s.refresh();
    ASSERT_EQ(vm.phase().kind, Phase::Kind::ready);
    auto& model = content.groupsModel();
    QTreeView& view = content.groupsView();
    const auto note = [&] { return firstRowOf(model, DuplicateGroupsModel::Kind::note).data().toString(); };
    // The copy is selected through its acoustic group, and the collision says so.
    EXPECT_TRUE(note().contains("1 of these 3 files is selected")) << note().toStdString();

    clickCheckBox(view, model.indexOfTrack(copy.id, false));
    EXPECT_FALSE(vm.checkedTrackIDs().contains(copy.id));
    EXPECT_TRUE(note().contains("Nothing is pre-selected")) << note().toStdString();
    clickCheckBox(view, model.indexOfTrack(other.id, true));
    EXPECT_TRUE(vm.checkedTrackIDs().contains(other.id));
    EXPECT_TRUE(note().contains("1 of these 3 files is selected")) << note().toStdString();

    // A refresh keeps both choices: the untick and the tick, and the bar counts them.
    s.refresh();
    EXPECT_EQ(vm.checkedTrackIDs(), std::unordered_set<UUID>{other.id});
    EXPECT_EQ(content.selectionText(), QString::fromStdString("1 selected \u00B7 3 MB to recover"));
    clickCheckBox(view, model.indexOfTrack(other.id, true));
    EXPECT_TRUE(vm.checkedTrackIDs().empty());

    // The play button of the playing file pauses it; paused, it offers to play (resume) again.
    const QModelIndex play =
        model.indexOfTrack(copy.id, false).siblingAtColumn(DuplicateGroupsModel::actionColumn);
    EXPECT_EQ(play.data(Qt::ToolTipRole).toString(), "Play this file");
    model.setNowPlaying(copy.id, true);
    EXPECT_EQ(play.data(Qt::ToolTipRole).toString(), "Pause");
    model.setNowPlaying(copy.id, false);
    EXPECT_EQ(play.data(Qt::ToolTipRole).toString(), "Play this file");

    // A collision's file has a reveal button; a group's file has none.
    std::vector<std::string> revealed;
    s.f.launcher = [&](const std::string& path) {
        revealed.push_back(path);
        return true;
    };
    const QModelIndex reveal =
        model.indexOfTrack(other.id, true).siblingAtColumn(DuplicateGroupsModel::revealColumn);
    EXPECT_EQ(reveal.data(Qt::ToolTipRole).toString(), "Reveal in File Manager");
    EXPECT_FALSE(model.indexOfTrack(copy.id, false)
                     .siblingAtColumn(DuplicateGroupsModel::revealColumn)
                     .data(Qt::ToolTipRole)
                     .isValid());
    content.activate(reveal);
    EXPECT_EQ(revealed, std::vector<std::string>{other.fingerprint.absolutePath});
}

// A collision's note is drawn across its whole row, over the columns the files' rows use for their
// details and buttons, not squeezed into the first.
TEST(DuplicateFinderTab, CollisionNoteReadsAcrossTheRow) {
    DuplicatesSandbox s;
    s.addFolder();
    s.store("one.flac", print(1), AudioCodec::flac, 0, "Kite", "Blue", 5'000'000);
    s.store("two.wav", print(2), AudioCodec::wav, 0, "Kite", "Blue", 3'000'000);
    auto& vm = s.model();
    DuplicateFinderContent content(vm, *s.library, s.library->desktop());
    content.resize(1000, 700);
    content.show();
    s.refresh();
    ASSERT_EQ(vm.phase().kind, Phase::Kind::ready);
    auto& model = content.groupsModel();
    QTreeView& view = content.groupsView();
    const QModelIndex note = firstRowOf(model, DuplicateGroupsModel::Kind::note);
    ASSERT_TRUE(note.isValid());
    const QImage shown = view.viewport()->grab().toImage();
    const qreal scale = shown.devicePixelRatio();
    const QRect row = view.visualRect(note);
    // Right of the first column, within the note's row: ink beside the background, the commonest colour.
    std::map<QRgb, int> colours;
    int pixels = 0;
    for (int y = row.top(); y <= row.bottom(); ++y)
        for (int x = view.columnViewportPosition(DuplicateGroupsModel::infoColumn);
             x < view.viewport()->width(); ++x, ++pixels)
            ++colours[shown.pixel(static_cast<int>(x * scale), static_cast<int>(y * scale))];
    int background = 0;
    for (const auto& [colour, count] : colours)
        background = std::max(background, count);
    const int inked = pixels - background;
    EXPECT_GT(inked, 50);
}

TEST(DuplicateConfirmationSheet, TextsAndDecisions) {
    ensureQtApplication();
    std::vector<Track> tracks;
    for (int i = 0; i < 3; ++i) {
        Track t = makeTrack(UUID::random(), fmt::format("/Music/Mes Fichiers/{}.mp3", i));
        t.fingerprint.size = 1'000'000;
        tracks.push_back(t);
    }
    int cancels = 0;
    std::vector<ConflictStrategy> proceeds;
    DuplicateConfirmationSheet review(
        {DuplicateConfirmationSheet::Destination::Kind::reviewFolder, "/Users/me/Révision 1"}, tracks,
        [&] { ++cancels; }, [&](ConflictStrategy s) { proceeds.push_back(s); });
    EXPECT_EQ(review.title(), "Move 3 files to Review Folder?");
    EXPECT_EQ(review.moveButton().text(), "Move 3 files \u2192");
    EXPECT_EQ(review.destinationLabel().text(), "Destination: /Users/me/Révision 1");
    EXPECT_EQ(review.totalSize(), 3'000'000);
    ASSERT_NE(review.strategyPicker(), nullptr);
    EXPECT_EQ(review.conflictStrategy(), ConflictStrategy::appendTimestamp);
    review.setConflictStrategy(ConflictStrategy::skip);
    review.moveButton().click();
    review.reject(); // Escape
    EXPECT_EQ(proceeds, std::vector<ConflictStrategy>{ConflictStrategy::skip});
    EXPECT_EQ(cancels, 1);

    DuplicateConfirmationSheet trash(
        {DuplicateConfirmationSheet::Destination::Kind::trash, {}}, {tracks[0]}, [] {},
        [&](ConflictStrategy s) { proceeds.push_back(s); });
    EXPECT_EQ(trash.title(), "Move 1 file to \u232B Trash?");
    EXPECT_EQ(trash.moveButton().text(), "Move 1 file \u2192");
    trash.moveButton().click();
    EXPECT_EQ(proceeds.back(), ConflictStrategy::appendTimestamp);
}

TEST(DuplicateStatusText, ProgressAndTimeLeftTexts) {
    const std::vector<std::pair<double, QString>> eta = {{0.4, "~0s remaining"},
                                                         {59.5, "~1m 0s remaining"},
                                                         {125, "~2m 5s remaining"},
                                                         {3599.5, "~1h 0m remaining"},
                                                         {7322, "~2h 2m remaining"}};
    for (const auto& [seconds, text] : eta)
        EXPECT_EQ(DuplicateStatusText::formatETA(seconds), text) << seconds;

    const ScanPhase discovering = ScanPhase::scanning(12, std::nullopt);
    const ScanPhase scanning = ScanPhase::scanning(3, 10);
    EXPECT_EQ(DuplicateStatusText::progressTitle(0, 0, discovering), "Discovering audio files\u2026");
    EXPECT_EQ(DuplicateStatusText::progressTitle(0, 0, scanning), "Scanning");
    EXPECT_EQ(DuplicateStatusText::progressTitle(0, 0, ScanPhase::idle()), "Processing audio\u2026");
    EXPECT_EQ(DuplicateStatusText::progressTitle(2, 5, scanning), "Computing fingerprints");
    EXPECT_EQ(DuplicateStatusText::progressDetail(2, 5, scanning, 3, 10), "2 of 5 files");
    EXPECT_EQ(DuplicateStatusText::progressDetail(0, 0, discovering, 0, std::nullopt), "12 files discovered");
    EXPECT_EQ(DuplicateStatusText::progressDetail(0, 0, scanning, 2.25, 125),
              "3 of 10 files \u00B7 2.2 files/sec \u00B7 ~2m 5s remaining");
    EXPECT_EQ(DuplicateStatusText::progressDetail(0, 0, ScanPhase::idle(), 1.5, 36000), "1.5 files/sec");
    EXPECT_EQ(DuplicateStatusText::progressDetail(0, 0, ScanPhase::idle(), 0, 0), "");
}

// The status line names the phase, and once the finder is ready what it found, counted in words.
TEST(DuplicateStatusText, StatusLineForEveryPhase) {
    using Phase = DuplicateFinderViewModel::Phase;
    struct Case {
        Phase phase;
        std::size_t tracks, groups, collisions;
        QString text;
    };
    const Case cases[] = {
        {Phase::of(Phase::Kind::idle), 0, 0, 0, "Idle"},
        {Phase::of(Phase::Kind::loading), 0, 0, 0, "Loading\u2026"},
        {Phase::computing(0, 0), 0, 0, 0, "Processing audio\u2026"},
        {Phase::computing(3, 40), 0, 0, 0, "Computing fingerprints 3/40"},
        {Phase::failed("the library is unavailable"), 0, 0, 0, "Failed: the library is unavailable"},
        {Phase::of(Phase::Kind::ready), 1, 1, 1,
         "Ready \u00B7 1 track \u00B7 1 duplicate group \u00B7 1 name collision"},
        {Phase::of(Phase::Kind::ready), 1200, 0, 3,
         "Ready \u00B7 1200 tracks \u00B7 0 duplicate groups \u00B7 3 name collisions"},
        {Phase::of(Phase::Kind::noTracks), 0, 0, 0, "No music folders added yet"},
        {Phase::of(Phase::Kind::noFingerprints), 5, 0, 0, "No fingerprints computed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DuplicateStatusText::status(c.phase, c.tracks, c.groups, c.collisions), c.text)
            << c.text.toStdString();
}

TEST(DuplicateRows, DetailLinesAndTitles) {
    Track mp3 = makeTrack(UUID::random(), "/M/a.mp3");
    mp3.codec = AudioCodec::mp3;
    mp3.declaredBitrateKbps = 320;
    mp3.sampleRate = 44100;
    mp3.bitDepth = 16;
    mp3.fingerprint.size = 7'300'000;
    EXPECT_EQ(DuplicateFileRow::detailLine(mp3), "MP3 \u00B7 320 kbps \u00B7 44 kHz \u00B7 7.3 MB");
    Track flac = makeTrack(UUID::random(), "/M/b.flac");
    flac.codec = AudioCodec::flac;
    flac.sampleRate = 96000;
    flac.bitDepth = 24;
    flac.transcodeSuspected = true;
    flac.duration = 245;
    flac.fingerprint.size = 1000;
    EXPECT_EQ(DuplicateFileRow::detailLine(flac),
              "FLAC \u00B7 96 kHz \u00B7 24-bit \u00B7 \u26A0 transcode \u00B7 1 KB");
    EXPECT_EQ(NameCollisionRow::detailText(flac), "FLAC \u00B7 4:05");
    EXPECT_EQ(NameCollisionRow::detailText(makeTrack(UUID::random(), "/M/c")), "");
    EXPECT_EQ(DuplicateFileRow::scoreText(12.34), "12.3");
    EXPECT_EQ(DuplicateFileRow::scoreText(-1.06), "-1.1");
    EXPECT_EQ(AcousticGroupRow::matchText(0.934), "93% match");
    EXPECT_EQ(AcousticGroupRow::matchText(0.996), "100% match");

    AcousticGroup g{"X", {mp3.id, flac.id}, 1};
    std::unordered_map<UUID, Track> byID{{mp3.id, mp3}, {flac.id, flac}};
    EXPECT_EQ(AcousticGroupRow::canonicalName(g, std::nullopt, byID), "Group");
    EXPECT_EQ(AcousticGroupRow::canonicalName(g, flac.id, byID), "b.flac");
    byID[flac.id].tags.title = "Blue";
    EXPECT_EQ(AcousticGroupRow::canonicalName(g, flac.id, byID), "Blue");
    byID[flac.id].tags.artist = "Kite";
    EXPECT_EQ(AcousticGroupRow::canonicalName(g, flac.id, byID), "Kite \u2014 Blue");
    EXPECT_EQ(AcousticGroupRow::potentialSavings(g, flac.id, byID), 7'300'000);
    EXPECT_EQ(AcousticGroupRow::potentialSavings(g, std::nullopt, byID), 7'301'000);

    // A collision's title: its first known member's tagged name, else the file's name.
    NameCollision c{"kite|blue", {UUID::random(), mp3.id, flac.id}};
    EXPECT_EQ(NameCollisionRow::title(c, byID), "a.mp3");
    byID[mp3.id].tags.title = "Blue";
    byID[mp3.id].tags.artist = "KITE";
    EXPECT_EQ(NameCollisionRow::title(c, byID), "KITE \u2014 Blue");
    EXPECT_EQ(NameCollisionRow::title(NameCollision{"kite|blue", {}}, byID), "Same artist and title");
}

// The list shows the lines the refresh laid out: a heading per section, each finding followed by its
// files (a collision by its note first). A closed finding hides its lines, through refreshes too,
// and opens again.
TEST(DuplicateFinderTab, ListShowsTheRefreshsLinesAndClosedFindingsHideTheirFiles) {
    using Kind = DuplicateGroupsModel::Kind;
    DuplicatesSandbox s;
    s.addFolder();
    s.store("keep.flac", print(1), AudioCodec::flac, 0, "Kite", "Blue", 5'000'000);
    s.store("copy.mp3", print(1), AudioCodec::mp3, 320, "Kite", "Blue", 4'000'000);
    s.store("other.wav", print(2), AudioCodec::wav, 0, "Kite", "Blue", 3'000'000);
    auto& vm = s.model();
    DuplicateFinderContent content(vm, *s.library, s.library->desktop());
    s.refresh();
    ASSERT_EQ(vm.phase().kind, Phase::Kind::ready);
    auto& model = content.groupsModel();
    const auto kinds = [&] {
        std::vector<Kind> out;
        for (int r = 0; r < model.rowCount(); ++r)
            out.push_back(model.kind(model.index(r, 0)));
        return out;
    };
    const std::vector<Kind> open = {Kind::section,   Kind::group, Kind::file, Kind::file, Kind::section,
                                    Kind::collision, Kind::note,  Kind::file, Kind::file, Kind::file};
    EXPECT_EQ(kinds(), open);
    EXPECT_EQ(model.index(0, 0).data().toString(), "ACOUSTIC DUPLICATES (1)");
    EXPECT_EQ(model.index(4, 0).data().toString(), "NAME COLLISIONS (1)");

    model.toggleCollapsed(model.index(1, 0));
    EXPECT_TRUE(model.isCollapsed(model.index(1, 0)));
    const std::vector<Kind> groupClosed = {Kind::section, Kind::group, Kind::section, Kind::collision,
                                           Kind::note,    Kind::file,  Kind::file,    Kind::file};
    EXPECT_EQ(kinds(), groupClosed);
    model.toggleCollapsed(model.index(3, 0));
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::section, Kind::group, Kind::section, Kind::collision}));
    s.refresh();
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::section, Kind::group, Kind::section, Kind::collision}));
    model.toggleCollapsed(model.index(1, 0));
    model.toggleCollapsed(model.index(5, 0));
    EXPECT_EQ(kinds(), open);
}
