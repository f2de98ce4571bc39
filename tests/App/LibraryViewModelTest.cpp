/*
 * Checks the library model's contract from launch to scan state: restored preferences and folders,
 * filtering and searching, re-grading, device compatibility, and checks of files on disk. Most
 * tests set up a LibraryFixture, make a model from it, drive the model's calls and then compare
 * its state, its signals or the debug log. Stored rows are listed first, while re-grading,
 * missing-file checks and container probes land later, so the tests have to run the event loop or
 * call an await method before they look. Restart tests close one model and open another over the
 * same fixture folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QItemSelectionModel>
#include <QThreadPool>
#include <QTimer>

#include "App/Library/LibraryViewModel.h"
#include "App/Library/TrackTableModel.h"
#include "App/Shared/OffThread.h"
#include "App/Shared/QSettingsKeyValueStore.h"
#include "KestruneCore/Services/Analysis/Grader.h"
#include "tests/App/LibraryFixture.h"
#include "tests/support/AudioFixtures.h"

using namespace KestruneCore;
using namespace VelmoraTest;
using KestruneSupport::UUID;

namespace {

// makeTrack() leaves the grade unset; passing nullopt keeps it so, which stands for a row that has
// not been analysed.
Track graded(const UUID& source, const std::string& path, std::optional<QualityGrade> grade) {
    Track t = makeTrack(source, path);
    t.grade = grade;
    return t;
}

std::vector<std::string> paths(const std::vector<Track>& tracks) {
    std::vector<std::string> out;
    for (const auto& t : tracks)
        out.push_back(t.fingerprint.absolutePath);
    return out;
}

} // namespace

TEST(LibraryViewModelStartup, DeviceSelectionDefaultsAndStoredValues) {
    {
        // No device key is stored in this fixture, so the model must fall back on its default
        // selection.
        LibraryFixture f;
        auto model = f.makeReadyModel();
        EXPECT_EQ(model->preferences().selectedDeviceProfileIDs(),
                  (std::set<std::string>{"preset.universal-dj"}));
        // Taking over the default does not write it back.
        EXPECT_FALSE(f.settings.contains(LibraryPreferences::kSelectedDeviceProfileIDsKey));
        EXPECT_NE(model->store().persistence(), nullptr);
        EXPECT_TRUE(model->preferences().deviceCatalogError().empty());
    }
    {
        LibraryFixture f;
        // An empty list that is stored differs from a missing key: it means the user chose no
        // device, so the default must not come back. With no device to check against, recomputing
        // leaves the compatibility map empty even though a track is listed.
        f.settings.setStringList(LibraryPreferences::kSelectedDeviceProfileIDsKey, {});
        auto model = f.makeReadyModel();
        EXPECT_TRUE(model->preferences().selectedDeviceProfileIDs().empty());
        model->setTracks({makeTrack(UUID::random(), "/m/a.flac")});
        model->recomputeCompatibilityCache();
        EXPECT_TRUE(model->compatibilityByTrackID().empty());
    }
}

TEST(LibraryViewModelStartup, GradingPreferencesAndThresholdSurviveARestart) {
    LibraryFixture f;
    // The settings live in a file here because a restart has to read them back; the fixture's
    // in-memory store would not show that they were written out.
    const QString ini = QString::fromStdString((f.dir.path() / "settings.ini").string());
    const auto folder = f.folder("music");
    std::ofstream(folder / "a.flac") << "x"; // the store lists only files still there
    Track stored = makeTrack(UUID::random(), (folder / "a.flac").string());
    stored.codec = AudioCodec::flac;
    stored.sampleRate = 44100;
    stored.bitDepth = 16;
    stored.spectralCutoffHz = 21000;
    GradingSettings chosen;
    chosen.lossyFloorKbps = 160;
    chosen.losslessMinSampleRate = 48000;
    chosen.losslessMinBitDepth = 24;
    chosen.fingerprintEnabled = true;
    {
        // Declared before the model so that it is destroyed after it: the environment holds just a
        // pointer to the store.
        QSettingsKeyValueStore store(ini);
        auto env = f.environment();
        env.settings = &store;
        LibraryViewModel model(env);
        processEventsUntil([] { return false; }, 0.05);
        f.picks.push_back(folder.string());
        model.promptAddFolder();
        // The folder's id exists only once promptAddFolder() has run, so the row gets it here,
        // before it is stored under that folder. Its grade is still unset, which means the grade
        // seen after the restart has to come from re-grading.
        stored.sourceID = model.sources().at(0).id;
        model.store().persistence()->upsertTracks({stored});
        model.preferences().setGradingSettings(chosen);
        model.preferences().setDuplicateMatchThreshold(0.9);
    }
    QSettingsKeyValueStore reopened(ini);
    auto env = f.environment();
    env.settings = &reopened;
    LibraryViewModel model(env);
    // The stored rows show first; the grade under the current preferences lands once the listing
    // has settled.
    bool settled = false;
    // Connected before the event loop runs, as the launch's listing settles from the loop and the
    // signal would otherwise be missed.
    QObject::connect(&model, &LibraryViewModel::listingSettled, [&] { settled = true; });
    processEventsUntil([&] { return settled; }, 5);
    EXPECT_EQ(model.preferences().gradingSettings(), chosen);
    EXPECT_DOUBLE_EQ(model.preferences().duplicateMatchThreshold(), 0.9);
    // The listed grade is the one the stored preferences give, not the defaults' "good".
    ASSERT_EQ(model.tracks().size(), 1u);
    // The row is 44100 Hz and 16 bit, under the chosen minimums of 48000 Hz and 24 bit, hence
    // poor.
    EXPECT_EQ(model.tracks()[0].grade, QualityGrade::poor);

    // Values out of range (edited by hand) leave the defaults in place.
    KestruneSupport::InMemoryKeyValueStore damaged;
    // A floor of -5 and a threshold of 7 are both unusable, so each falls back to its own default.
    // No event loop turn follows, which also shows that preferences are read while the model is
    // being constructed.
    damaged.setNumber(LibraryPreferences::kLossyFloorKbpsKey, -5);
    damaged.setNumber(LibraryPreferences::kDuplicateMatchThresholdKey, 7);
    auto damagedEnv = f.environment();
    damagedEnv.settings = &damaged;
    LibraryViewModel fresh(damagedEnv);
    EXPECT_EQ(fresh.preferences().gradingSettings().lossyFloorKbps,
              GradingSettings::defaultSettings().lossyFloorKbps);
    EXPECT_DOUBLE_EQ(fresh.preferences().duplicateMatchThreshold(), 0.85);
}

// "Remove…" names the folder and asks; declined, the folder, its rows and its listing stay.
TEST(LibraryViewModelSources, RemoveAsksFirstAndADeclineChangesNothing) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    const auto folder = f.folder("Crates");
    std::ofstream(folder / "a.mp3") << "x";
    f.picks.push_back(folder.string());
    model->promptAddFolder();
    ASSERT_EQ(model->sources().size(), 1u);
    const UUID id = model->sources()[0].id;
    Track t = makeTrack(id, (folder / "a.mp3").string());
    t.grade = QualityGrade::good;
    // Puts the folder into the database, the list and a finished scan phase, so that a decline
    // which touched any of them would show up below.
    model->store().persistence()->upsertTracks({t});
    model->loadCachedTracks(id);
    model->awaitListing();
    model->setScanState(ScanPhase::completed({}), std::nullopt, 0);

    // No answer is queued, so the fixture records the question and replies no.
    EXPECT_FALSE(model->promptRemoveSource(id));
    ASSERT_EQ(f.questions.size(), 1u);
    EXPECT_TRUE(f.questions[0].contains("Crates")) << f.questions[0].toStdString();
    EXPECT_EQ(model->sources().size(), 1u);
    EXPECT_EQ(model->tracks().size(), 1u);
    EXPECT_EQ(model->store().persistence()->tracks(id).size(), 1u);
    EXPECT_EQ(model->scanPhase().kind, ScanPhase::Kind::completed);
    // A second bookmark store opened on the same file reads what is on disk, not what the model
    // holds in memory.
    EXPECT_EQ(makeBookmarkStoreFolders(f.dir.path() / "bookmarks.json")->list(SourceKind::source).size(), 1u);

    // This time the answer is yes, and the same call has to clear the folder, its stored rows, the
    // listed rows and the scan phase together.
    f.confirms.push_back(true);
    EXPECT_TRUE(model->promptRemoveSource(id));
    EXPECT_TRUE(model->sources().empty());
    EXPECT_TRUE(model->store().persistence()->tracks(id).empty());
    // The strip and the list no longer speak of the removed folder.
    EXPECT_TRUE(model->tracks().empty());
    EXPECT_EQ(model->scanPhase().kind, ScanPhase::Kind::idle);
}

TEST(LibraryViewModelSources, AnotherFolderDropsTheFinishedScansSummary) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    f.picks = {f.folder("A").string(), f.folder("B").string()};
    model->promptAddFolder();
    model->promptAddFolder();
    ASSERT_EQ(model->sources().size(), 2u);
    // The first folder is still selected after the second was added, so selecting index 1 below is
    // a real change of folder. That change is what must clear the completed phase.
    model->setScanState(ScanPhase::completed({}), std::nullopt, 0);
    model->setSelectedSourceID(model->sources()[1].id);
    EXPECT_EQ(model->scanPhase().kind, ScanPhase::Kind::idle);
}

// Without a program to show or open a file the window is told, never left silent.
TEST(LibraryViewModelSources, RevealAndOpenSayWhenNoLauncherExists) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    QStringList said;
    QObject::connect(model.get(), &LibraryViewModel::launchFailed, [&](const QString& m) { said << m; });
    // The fixture's launcher is unset, so its reveal and open callbacks return false, and the
    // model has to turn each false into a launchFailed message that names the path.
    model->desktop().reveal("/m/a.mp3");
    model->setLastScanLogURL("/logs/scan.log");
    model->openLastScanLog();
    ASSERT_EQ(said.size(), 2);
    EXPECT_TRUE(said[0].contains("/m/a.mp3"));
    EXPECT_TRUE(said[1].contains("/logs/scan.log"));
    std::vector<std::string> launched;
    // The callbacks look the launcher up on each call, so setting it after the model was made
    // takes effect. The message count staying at 2 shows that a successful launch says nothing.
    f.launcher = [&](const std::string& path) {
        launched.push_back(path);
        return true;
    };
    model->openLastScanLog();
    EXPECT_EQ(said.size(), 2);
    EXPECT_EQ(launched, std::vector<std::string>{"/logs/scan.log"});
}

TEST(LibraryViewModelStartup, CatalogueFailureIsLoggedAndKeptForDisplay) {
    LibraryFixture f;
    // Set before the model is made, because environment() copies the loader. The supplied reader
    // returns no text, so loading fails; the model must still come up, with an empty catalogue and
    // the error kept.
    f.loadCatalog = [] {
        return DeviceProfileCatalog::loadBundled([] { return std::optional<std::string>(); });
    };
    auto model = f.makeReadyModel();
    EXPECT_TRUE(model->preferences().deviceCatalog().all().empty());
    EXPECT_NE(model->preferences().deviceCatalogError().find("DeviceProfiles.json"), std::string::npos);
    EXPECT_NE(f.debugLogText().find("device catalogue failed to load"), std::string::npos);
}

TEST(LibraryViewModelStartup, RunsWithoutADatabase) {
    LibraryFixture f;
    // Makes the openDatabase callback throw. The model has to catch that and go on with a null
    // persistence, in which folders can still be added and rows listed.
    f.databaseOpens = false;
    auto model = f.makeReadyModel();
    EXPECT_EQ(model->store().persistence(), nullptr);
    const auto folder = f.folder("music");
    f.picks.push_back(folder.string());
    model->promptAddFolder();
    ASSERT_EQ(model->sources().size(), 1u);
    model->setTracks({makeTrack(model->sources()[0].id, "/x.mp3")});
    model->loadCachedTracks(model->sources()[0].id);
    EXPECT_EQ(model->tracks().size(), 1u); // nothing to load: the list stays
}

TEST(LibraryViewModelSources, AddSelectDeduplicateRemoveAndRestore) {
    LibraryFixture f;
    const auto a = f.folder("A");
    const auto b = f.folder("B");
    {
        auto model = f.makeReadyModel();
        // An explicit nullopt is a cancelled panel, the same outcome as an empty queue. Nothing is
        // added and the log notes it.
        f.picks = {std::nullopt};
        model->promptAddFolder();
        EXPECT_TRUE(model->sources().empty());
        EXPECT_NE(f.debugLogText().find("promptAddFolder: user cancelled"), std::string::npos);

        // Four answers for four prompts: A, B, A with a trailing slash, and A again for the
        // duplicate finder. The third must reuse the first folder, so the count stays 2, while the
        // fourth adds an entry because paths are compared within one kind.
        f.picks = {a.string(), b.string(), a.string() + "/", a.string()};
        model->promptAddFolder();
        ASSERT_EQ(model->sources().size(), 1u);
        EXPECT_EQ(model->selectedSourceID(), model->sources()[0].id);
        EXPECT_EQ(model->sources()[0].displayName, "A");
        model->promptAddFolder();
        EXPECT_EQ(model->selectedSourceID(), model->sources()[0].id); // the first stays selected
        model->promptAddFolder(); // the same folder again, trailing slash and all
        EXPECT_EQ(model->sources().size(), 2u);
        EXPECT_NE(f.debugLogText().find("duplicate path, reusing existing"), std::string::npos);
        model->promptAddFolder(SourceKind::duplicateSource); // once per kind
        ASSERT_EQ(model->sources().size(), 3u);
        EXPECT_EQ(model->duplicateFinderSources().size(), 1u);
        EXPECT_EQ(model->librarySources().size(), 2u);
    }
    {
        // A new launch lists the library folders, then the duplicate finder's, and selects the first.
        auto model = f.makeReadyModel();
        // This model starts from the bookmark file written by the one above, without any pick
        // being queued.
        ASSERT_EQ(model->sources().size(), 3u);
        // In the order they were added, also when both were added within one second.
        EXPECT_EQ(model->sources()[0].path, a.string());
        EXPECT_EQ(model->sources()[1].path, b.string());
        EXPECT_EQ(model->sources()[2].kind, SourceKind::duplicateSource);
        EXPECT_EQ(model->selectedSourceID(), model->sources()[0].id);

        // The ids are copied first, since every removal shifts the positions in sources(). The
        // unselected folder goes first so that its removal can be seen to leave the selection
        // alone.
        const UUID first = model->sources()[0].id;
        const UUID second = model->sources()[1].id;
        ASSERT_EQ(model->selectedSourceID(), first);
        model->removeSource(second);
        EXPECT_EQ(model->selectedSourceID(), first); // an unselected folder goes without a change
        model->removeSource(first);
        ASSERT_EQ(model->sources().size(), 1u);
        // The duplicate finder's folder is not the library tab's to list or select.
        EXPECT_FALSE(model->selectedSourceID().has_value());
        // Empties the bookmark file, so the third launch below shows that removals are stored as
        // well as additions.
        model->removeSource(model->sources()[0].id);
        EXPECT_FALSE(model->selectedSourceID().has_value());
    }
    {
        auto model = f.makeReadyModel();
        EXPECT_TRUE(model->sources().empty());
    }
}

TEST(LibraryViewModelTracks, FilterSearchCountsAndIssues) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    const UUID s = UUID::random();
    // Has both a poor grade and a failure reason, and must still count as a single issue.
    Track poorWithFailure = graded(s, "/Music/House/one.mp3", QualityGrade::poor);
    poorWithFailure.failureReason = "decode error";
    Track failed = graded(s, "/Music/House/two.mp3", QualityGrade::failed);
    Track unsupported = graded(s, "/Music/Techno/three.wma", QualityGrade::unsupported);
    Track good = graded(s, "/Music/Techno/four.flac", QualityGrade::good);
    good.tags.title = "Night Drive";
    good.tags.artist = "Ünal";
    good.tags.album = "Blue Hour";
    Track ungraded = graded(s, "/Music/Techno/five.mp3", std::nullopt);
    model->setTracks({poorWithFailure, failed, unsupported, good, ungraded});

    EXPECT_EQ(model->visibleTracks().size(), 5u);
    // The counts add up to four for five rows, because the ungraded track has no entry of its own.
    EXPECT_EQ(model->gradeCounts(), (std::map<QualityGrade, int>{{QualityGrade::poor, 1},
                                                                 {QualityGrade::failed, 1},
                                                                 {QualityGrade::unsupported, 1},
                                                                 {QualityGrade::good, 1}}));
    // Poor, failed and unsupported make three; the good and the ungraded track are not issues.
    EXPECT_EQ(model->issueCount(), 3);

    model->setFilter(TrackFilter::issues());
    EXPECT_EQ(paths(model->visibleTracks()),
              (std::vector<std::string>{"/Music/House/one.mp3", "/Music/House/two.mp3",
                                        "/Music/Techno/three.wma"}));
    model->setFilter(TrackFilter::forGrade(QualityGrade::unsupported));
    EXPECT_EQ(paths(model->visibleTracks()), (std::vector<std::string>{"/Music/Techno/three.wma"}));
    model->setFilter(TrackFilter::unsupported()); // only the compatibility cache decides
    // With no device selected the compatibility map is empty, so this filter shows nothing,
    // although three.wma carries the unsupported grade. The device filter and the grade filter are
    // separate things.
    model->preferences().setSelectedDeviceProfileIDs({});
    EXPECT_TRUE(model->visibleTracks().empty());

    model->setFilter(TrackFilter::all());
    model->setSearchText("ÜNAL"); // capitals match, beyond ASCII too
    EXPECT_EQ(paths(model->visibleTracks()), (std::vector<std::string>{"/Music/Techno/four.flac"}));
    // Matches in the middle of the album "Blue Hour", so the search works on parts of words and
    // ignores case.
    model->setSearchText("blue h");
    EXPECT_EQ(model->visibleTracks().size(), 1u);
    // Matches the folder name in the path, which three, four and five share.
    model->setSearchText("techno");
    EXPECT_EQ(model->visibleTracks().size(), 3u);
    // A lone blank is searched for like any other text and is not treated as an empty search,
    // which would show five rows. It is found in "Night Drive" and "Blue Hour", both of the same
    // track.
    model->setSearchText(" ");
    EXPECT_EQ(paths(model->visibleTracks()), (std::vector<std::string>{"/Music/Techno/four.flac"}));
    // Texts are searched one by one, never across the boundary of two.
    model->setSearchText("four.flachour");
    EXPECT_TRUE(model->visibleTracks().empty());

    // A search that hides the selected row leaves nothing selected; one that keeps it keeps it.
    model->setSearchText("");
    model->setSelectedTrackID(good.id);
    model->setSearchText("blue");
    EXPECT_EQ(model->selectedTrackID(), good.id);
    // Leaves just three.wma visible, so the selected four.flac is hidden and the selection must
    // go.
    model->setSearchText("techno/three");
    EXPECT_FALSE(model->selectedTrackID().has_value());
    model->setSearchText("");
    model->setSelectedTrackID(good.id);
    // A filter that hides the selected row has to clear the selection just as a search does; the
    // good track is not an issue.
    model->setFilter(TrackFilter::issues());
    EXPECT_FALSE(model->selectedTrackID().has_value());
    model->setFilter(TrackFilter::all());

    model->setSearchText("");
    model->setTracks({});
    EXPECT_TRUE(model->visibleTracks().empty());
    EXPECT_TRUE(model->gradeCounts().empty());
    EXPECT_EQ(model->issueCount(), 0);
}

namespace {

// A folder of the model with stored mp3 tracks whose grades were given under another floor: the
// current settings grade each of them differently.
struct StoredListing {
    UUID source;
    // The rows as they were written, with their old grades. Tests compare them by index with
    // model.tracks() and re-grade copies of them to get the expected values.
    std::vector<Track> stored;
};

// Adds the folder, writes a one-byte file for each row so that the check for missing files keeps
// it, and stores the rows without listing them. The model must have an open database, and the
// caller decides when to call loadCachedTracks().
StoredListing storeRegradableTracks(LibraryFixture& f, LibraryViewModel& model) {
    const auto music = f.folder("music");
    f.picks.push_back(music.string());
    model.promptAddFolder();
    StoredListing listing{model.sources().at(0).id, {}};
    // Both callers set a lossy floor of 320 before they make the model. The rates 256 and 128 lie
    // below it and 320 meets it, while the stored grades say the opposite, so a row that was
    // skipped by the re-grading stands out.
    const std::vector<std::tuple<std::string, std::int64_t, QualityGrade>> rows = {
        {"a", 256, QualityGrade::excellent},
        {"b", 128, QualityGrade::good},
        {"c", 320, QualityGrade::failed}};
    for (const auto& [name, kbps, grade] : rows) {
        writeBytes(music / (name + ".mp3"), {0});
        Track t = makeTrack(listing.source, (music / (name + ".mp3")).string());
        t.tags.title = name;
        t.codec = AudioCodec::mp3;
        t.declaredBitrateKbps = kbps;
        t.sampleRate = 44100;
        t.grade = grade;
        // A marker that no fresh grading writes, so its presence later would mean that the old
        // notes survived.
        t.qualityNotes = {"old verdict"};
        listing.stored.push_back(t);
    }
    model.store().persistence()->upsertTracks(listing.stored);
    return listing;
}

} // namespace

// The stored grades show at once; the re-grading under the current settings and the device checks
// land after the table, in place: the values are those a re-grade gives, a table sorted by grade
// re-sorts, and the selected row stays selected where it moved.
TEST(LibraryViewModelListing, RegradingLandsAfterTheTableKeepingTheSelection) {
    LibraryFixture f;
    f.settings.setNumber(LibraryPreferences::kLossyFloorKbpsKey, 320);
    auto model = f.makeReadyModel();
    const StoredListing listing = storeRegradableTracks(f, *model);
    model->loadCachedTracks(listing.source);
    // Waits for the stored rows to be read, not for the listing to settle. The checks below look
    // at the moment in between: old grades are shown and no compatibility has been worked out yet.
    model->awaitListing();
    ASSERT_EQ(model->tracks().size(), 3u);
    EXPECT_FALSE(model->isListingSettled());
    EXPECT_EQ(model->tracks()[0].grade, QualityGrade::excellent);
    EXPECT_TRUE(model->compatibilityByTrackID().empty());

    TrackTableModel table(*model);
    // The table model does not follow the library model by itself here, so the test wires it: a
    // new list rebuilds the sort keys, while a change of grades updates the rows in place.
    QObject::connect(model.get(), &LibraryViewModel::tracksChanged, &table, &TrackTableModel::rebuildKeys);
    QObject::connect(model.get(), &LibraryViewModel::gradesChanged, &table, &TrackTableModel::updateGrades);
    ASSERT_EQ(table.sortOrder().front().column, TrackTableModel::grade);
    // Goes from the table's row to the track through trackIndex(), since the table is sorted and
    // its rows do not match positions in tracks(). Both optionals are dereferenced, so the row
    // must be a track with a title.
    auto titleAt = [&](const QModelIndex& i) { return *model->tracks()[*table.trackIndex(i)].tags.title; };
    QItemSelectionModel selection(&table);
    // "a" is stored as excellent: the last row until it is re-graded.
    selection.setCurrentIndex(table.index(2, 0),
                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_EQ(titleAt(selection.currentIndex()), "a");
    // Grouped by folder, the folder's header and the row inside it are kept too.
    TrackTableModel grouped(*model);
    grouped.setGrouped(true);
    QObject::connect(model.get(), &LibraryViewModel::gradesChanged, &grouped, &TrackTableModel::updateGrades);
    QItemSelectionModel groupedSelection(&grouped);
    // A persistent index follows its row when the model moves rows; a plain QModelIndex must not
    // be kept across such a change.
    const QPersistentModelIndex header = grouped.index(0, 0);
    groupedSelection.setCurrentIndex(grouped.index(2, 0, header), QItemSelectionModel::ClearAndSelect);
    ASSERT_EQ(*model->tracks()[*grouped.trackIndex(groupedSelection.currentIndex())].tags.title, "a");
    int resets = 0, regraded = 0, settled = 0;
    // A model reset would clear a QItemSelectionModel, so the count has to stay 0 for the
    // selection to survive on its own.
    QObject::connect(&table, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(model.get(), &LibraryViewModel::gradesChanged, [&] { ++regraded; });
    QObject::connect(model.get(), &LibraryViewModel::listingSettled, [&] { ++settled; });

    ASSERT_TRUE(processEventsUntil([&] { return model->isListingSettled(); }, 5));
    // Runs the loop a little longer so that a second gradesChanged or listingSettled would be
    // counted before the checks for exactly one.
    processEventsUntil([] { return false; }, 0.05);
    EXPECT_EQ(regraded, 1);
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(resets, 0);
    std::vector<std::pair<QualityGrade, std::string>> byGrade;
    for (std::size_t i = 0; i < 3; ++i) {
        // The expected values come from running the grader on a copy of the stored row,
        // independently of the model. The later EXPECT_NE makes sure that the grade really
        // changed, as an untouched row could otherwise pass unnoticed.
        Track expected = listing.stored[i];
        Grader::apply(expected, model->preferences().gradingSettings());
        const Track& shown = model->tracks()[i];
        EXPECT_EQ(shown.grade, expected.grade) << *shown.tags.title;
        EXPECT_EQ(shown.qualityNotes, expected.qualityNotes) << *shown.tags.title;
        EXPECT_NE(shown.grade, listing.stored[i].grade) << *shown.tags.title;
        byGrade.emplace_back(*expected.grade, *shown.tags.title);
        EXPECT_TRUE(model->compatibilityByTrackID().contains(shown.id)) << *shown.tags.title;
    }
    // gradeRank() takes a track, so a blank one carries the grade. Using the table's own ranking
    // keeps the expected order in step with how the grade column sorts.
    auto rank = [](QualityGrade grade) {
        Track t;
        t.grade = grade;
        return TrackSortKeys::gradeRank(t);
    };
    // A stable sort keeps rows of equal rank in listing order, which is the order the table is
    // expected to show them in.
    std::stable_sort(byGrade.begin(), byGrade.end(),
                     [&](const auto& x, const auto& y) { return rank(x.first) < rank(y.first); });
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(titleAt(table.index(row, 0)), byGrade[static_cast<std::size_t>(row)].second);
    EXPECT_EQ(titleAt(selection.currentIndex()), "a");
    EXPECT_TRUE(selection.isRowSelected(selection.currentIndex().row(), {}));
    EXPECT_EQ(header.row(), 0);
    EXPECT_EQ(groupedSelection.currentIndex().parent(), QModelIndex(header));
    // Inside its group "a" moved from row 2 to row 0, and the selection moved with it under the
    // same header.
    EXPECT_EQ(groupedSelection.currentIndex().row(), 0);
    EXPECT_EQ(*model->tracks()[*grouped.trackIndex(groupedSelection.currentIndex())].tags.title, "a");
}

// A list that replaces the listing before it settles is shown as given; a scan's row placed into a
// listing lands the listing's re-grading first and is not re-graded after; two listings in a row
// settle once, as the latest; a model closed with its listing pending leaves nothing behind.
TEST(LibraryViewModelListing, PendingRegradingNeverReachesALaterList) {
    LibraryFixture f;
    f.settings.setNumber(LibraryPreferences::kLossyFloorKbpsKey, 320);
    auto model = f.makeReadyModel();
    const StoredListing listing = storeRegradableTracks(f, *model);
    int settled = 0;
    QObject::connect(model.get(), &LibraryViewModel::listingSettled, [&] { ++settled; });

    model->loadCachedTracks(listing.source);
    model->awaitListing();
    Track given = listing.stored[0];
    // Replaces the list while the re-grading is still outstanding. The listing counts as settled
    // at once, but no listingSettled signal is sent, so the counter stays 0, and the given grade
    // must still be excellent after the loop has run.
    model->setTracks({given});
    EXPECT_TRUE(model->isListingSettled());
    processEventsUntil([] { return false; }, 0.05);
    EXPECT_EQ(model->tracks()[0].grade, QualityGrade::excellent);
    EXPECT_EQ(settled, 0);
    // Given while the stored rows are still being read, the list stays too: the read is moot.
    model->loadCachedTracks(listing.source);
    model->setTracks({given});
    // setTracks() has already withdrawn the read, so nothing is pending even before the event loop
    // gets a turn.
    EXPECT_FALSE(model->pendingListing());
    processEventsUntil([] { return false; }, 0.1);
    ASSERT_EQ(model->tracks().size(), 1u);
    EXPECT_EQ(settled, 0);

    model->loadCachedTracks(listing.source);
    model->awaitListing();
    Track early = makeTrack(listing.source, listing.stored[0].fingerprint.absolutePath);
    // The outstanding re-grading has to land inside this call, before the new row is put in; the
    // counter reaches 1 without a turn of the loop. In the other order the re-grading would give a
    // grade to a row that is still being analysed.
    model->replaceTrackAt(0, early);
    EXPECT_TRUE(model->isListingSettled());
    EXPECT_EQ(settled, 1);
    EXPECT_FALSE(model->tracks()[0].grade); // still being analysed
    Track expected = listing.stored[1];
    Grader::apply(expected, model->preferences().gradingSettings());
    EXPECT_EQ(model->tracks()[1].grade, expected.grade);
    // Gives any late re-grading a chance to arrive; row 0 must still have no grade.
    processEventsUntil([] { return false; }, 0.05);
    EXPECT_FALSE(model->tracks()[0].grade);

    model->loadCachedTracks(listing.source);
    model->loadCachedTracks(listing.source);
    // The counter was 1, so 2 means that the pair of loads settled once. The extra turn that
    // follows would expose a second settling.
    ASSERT_TRUE(processEventsUntil([&] { return settled == 2; }, 5));
    processEventsUntil([] { return false; }, 0.05);
    EXPECT_EQ(settled, 2);
    EXPECT_EQ(model->tracks()[1].grade, expected.grade);

    model->loadCachedTracks(listing.source);
    // Destroys the model while its read may still be running. The counter lives on in the test, so
    // a signal sent afterwards would be noticed.
    model.reset();
    processEventsUntil([] { return false; }, 0.05);
    EXPECT_EQ(settled, 2);
}

TEST(LibraryViewModelTracks, RegradeKeepsOnlySkippedNotesAndRecomputesCompatibility) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    Track t = makeTrack(UUID::random(), "/m/a.mp3");
    t.codec = AudioCodec::mp3;
    t.declaredBitrateKbps = 256;
    t.sampleRate = 44100;
    // The same text is in both lists. Re-grading rebuilds the notes from the skipped analyses and
    // the new verdict, so this one must come back first and "old verdict" must be gone.
    t.skippedAnalyses = {"Spectral analysis skipped: too short"};
    t.qualityNotes = {"Spectral analysis skipped: too short", "old verdict"};
    model->setTracks({t});
    model->preferences().setGradingSettings(GradingSettings::defaultSettings());
    // Setting the preferences re-grades the listed rows at once. The grade is copied, since the
    // next change of settings alters the track itself.
    const auto atFloor = model->tracks()[0].grade;
    ASSERT_TRUE(atFloor.has_value());
    GradingSettings higher = GradingSettings::defaultSettings();
    higher.lossyFloorKbps = 320;
    // The declared 256 kbps now lies under a floor of 320, which makes the grade poor.
    model->preferences().setGradingSettings(higher);
    const Track& regraded = model->tracks()[0];
    EXPECT_EQ(regraded.grade, QualityGrade::poor);
    ASSERT_FALSE(regraded.qualityNotes.empty());
    EXPECT_EQ(regraded.qualityNotes[0], "Spectral analysis skipped: too short");
    EXPECT_EQ(std::count(regraded.qualityNotes.begin(), regraded.qualityNotes.end(), "old verdict"), 0);
    EXPECT_EQ(model->compatibilityByTrackID().size(), 1u);
}

TEST(LibraryViewModelTracks, DeviceSelectionFlagsTracksAndIsStored) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    Track hiRes = makeTrack(UUID::random(), "/m/hires.flac");
    hiRes.codec = AudioCodec::flac;
    hiRes.sampleRate = 96000;
    hiRes.bitDepth = 24;
    Track mp3 = makeTrack(UUID::random(), "/m/ok.mp3");
    mp3.codec = AudioCodec::mp3;
    mp3.sampleRate = 44100;
    // Both rows need a grade, because rows that have not been analysed get no verdict.
    hiRes.grade = mp3.grade = QualityGrade::good;
    model->setTracks({hiRes, mp3});
    // The unknown id is stored like the other but does not count against any track: the MP3 is
    // still fine. The ids come back in alphabetical order, as they are held in a std::set.
    model->preferences().setSelectedDeviceProfileIDs({"preset.legacy-cd", "no.such.device"});
    EXPECT_EQ(f.settings.stringList(LibraryPreferences::kSelectedDeviceProfileIDsKey),
              (std::vector<std::string>{"no.such.device", "preset.legacy-cd"}));
    ASSERT_EQ(model->compatibilityByTrackID().size(), 2u);
    EXPECT_FALSE(model->compatibilityByTrackID().at(hiRes.id).ok);
    EXPECT_TRUE(model->compatibilityByTrackID().at(mp3.id).ok);
    model->setFilter(TrackFilter::unsupported());
    EXPECT_EQ(paths(model->visibleTracks()), (std::vector<std::string>{"/m/hires.flac"}));
    // The filter is still on unsupported. The new selection must recompute the verdicts by itself,
    // after which the 96 kHz FLAC passes and the view is empty.
    model->preferences().setSelectedDeviceProfileIDs({"pioneer.cdj-3000"});
    EXPECT_TRUE(model->visibleTracks().empty());
}

TEST(LibraryViewModelTracks, ContainersAreProbedOffTheGuiThreadOncePerFile) {
    LibraryFixture f;
    const auto gui = std::this_thread::get_id();
    // Atomic because the probe callback writes these from other threads while the test's thread
    // reads them.
    std::atomic<bool> probedOnGui{false};
    std::atomic<int> probes{0};
    f.probeContainer = [&](const std::string& path) -> std::optional<ContainerKind> {
        // Once true it stays true, so a later probe on another thread cannot hide one that ran on
        // the GUI thread.
        probedOnGui = probedOnGui || std::this_thread::get_id() == gui;
        ++probes;
        // MP3 audio under an M4A name.
        return path == "/m/disguised.m4a" ? std::optional(ContainerKind::mp3) : std::nullopt;
    };
    auto model = f.makeReadyModel();
    Track disguised = makeTrack(UUID::random(), "/m/disguised.m4a");
    Track plain = makeTrack(UUID::random(), "/m/plain.mp3");
    for (Track* t : {&disguised, &plain}) {
        t->codec = AudioCodec::mp3;
        t->sampleRate = 44100;
        t->grade = QualityGrade::good;
    }
    model->setTracks({disguised, plain});
    model->preferences().setSelectedDeviceProfileIDs({"preset.legacy-cd"});
    // Until its probe lands, a file is checked on what the scan found.
    EXPECT_TRUE(model->compatibilityByTrackID().at(disguised.id).ok);
    // Returns when the probes have finished and their answers are in the map, so the verdict can
    // be compared directly afterwards: the .m4a that holds MP3 audio turns from fine to not fine.
    model->awaitContainerProbes();
    EXPECT_FALSE(probedOnGui);
    EXPECT_FALSE(model->compatibilityByTrackID().at(disguised.id).ok);
    EXPECT_TRUE(model->compatibilityByTrackID().at(plain.id).ok);
    EXPECT_EQ(probes, 2);
    // Recomputing must reuse the answers it already has. The count stays at 2, so the empty answer
    // for plain.mp3 is remembered too and is not asked for again.
    model->recomputeCompatibilityCache();
    model->awaitContainerProbes();
    EXPECT_EQ(probes, 2);
    EXPECT_FALSE(model->compatibilityByTrackID().at(disguised.id).ok);
}

// Stored tracks whose files have become a FIFO or a socket: the launch completes (a FIFO would block
// a plain open for ever), and their rows say the file cannot be read.
TEST(LibraryViewModelTracks, FifoAndSocketAtStoredTrackPathsShowAsUnreadable) {
    LibraryFixture f;
    // The fixture has no probe by default; this test needs the one that really opens files.
    f.probeContainer = LibraryViewModel::Environment::standardContainerProbe;
    const auto music = f.folder("music");
    const auto fifo = music / "fifo.mp3";
    const auto socketPath = music / "socket.mp3";
    std::vector<Track> tracks;
    {
        // The first launch just fills the folder list and the database. It is closed before the
        // files change, so the second launch finds the replaced paths through its stored rows.
        auto model = f.makeReadyModel();
        f.picks = {music.string()};
        model->promptAddFolder();
        ASSERT_EQ(model->sources().size(), 1u);
        for (const auto& path : {fifo, socketPath}) {
            writeBytes(path, {0}); // a real file when the scan stored it
            Track t = makeTrack(model->sources()[0].id, path.string());
            t.codec = AudioCodec::mp3;
            t.sampleRate = 44100;
            t.grade = QualityGrade::good;
            tracks.push_back(t);
        }
        model->store().persistence()->upsertTracks(tracks);
    }
    // Both paths must be free, because mkfifo() and bind() fail when the name already exists.
    std::filesystem::remove(fifo);
    std::filesystem::remove(socketPath);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zero-filled, and the copy below stops one byte short of the array, so the path always ends
    // in a null character.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << socketPath;

    auto model = f.makeReadyModel(); // the launch: restores the folder and lists its stored tracks
    ASSERT_EQ(model->tracks().size(), 2u);
    // The probes start once the listing has settled, on a later turn of the event loop.
    processEventsUntil(
        [&] {
            // Called again on every turn, because an early call can return before any probe has
            // been started. The wait ends when both rows have a verdict.
            model->awaitContainerProbes();
            return model->compatibilityByTrackID().count(tracks[0].id) &&
                   model->compatibilityByTrackID().count(tracks[1].id);
        },
        10);
    for (const auto& t : tracks) {
        SCOPED_TRACE(t.fingerprint.absolutePath);
        EXPECT_EQ(model->compatibilityByTrackID().at(t.id),
                  (Compatibility{false, {IncompatReason::unparseable()}}));
    }
    // The reason is looked up by fingerprint and names the kind of file, so the user learns more
    // than that the file is unreadable.
    EXPECT_EQ(model->unreadableReason(tracks[0].fingerprint), "it is a FIFO");
    EXPECT_EQ(model->unreadableReason(tracks[1].fingerprint), "it is a socket");
    ::close(sock);
}

// The list shows from the store before its files are looked at. A file gone since the last scan then
// leaves it (and the selection, when it was the selected one); the present files stay, and an answer
// for an older listing changes nothing.
TEST(LibraryViewModelTracks, MissingFileLeavesTheListOnceTheFilesAreChecked) {
    LibraryFixture f;
    const auto music = f.folder("music");
    std::vector<Track> tracks;
    {
        auto model = f.makeReadyModel();
        f.picks = {music.string()};
        model->promptAddFolder();
        ASSERT_EQ(model->sources().size(), 1u);
        for (const char* name : {"kept.mp3", "gone.mp3"}) {
            writeBytes(music / name, {0});
            Track t = makeTrack(model->sources()[0].id, (music / name).string());
            t.grade = QualityGrade::good;
            tracks.push_back(t);
        }
        model->store().persistence()->upsertTracks(tracks);
    }
    // Removed while no model is open, so the launch below still has a stored row for a file that
    // is gone.
    std::filesystem::remove(music / "gone.mp3");

    // makeModel() and not makeReadyModel(), which would run the event loop before the signal is
    // connected and could miss the launch's check.
    auto model = f.makeModel();
    int checks = 0;
    QObject::connect(model.get(), &LibraryViewModel::listedFilesChecked, [&] { ++checks; });
    ASSERT_TRUE(processEventsUntil([&] { return checks == 1; }, 5)); // the launch's listing
    ASSERT_EQ(model->tracks().size(), 1u);
    EXPECT_EQ(model->tracks()[0].id, tracks[0].id);
    // Only the list loses the missing file. Its row stays in the database, so both are still
    // stored.
    EXPECT_EQ(model->store().persistence()->storedTracks(tracks[0].sourceID).size(), 2u);

    const UUID source = tracks[0].sourceID;
    model->loadCachedTracks(source);
    model->awaitListing();
    // A fresh listing shows both rows again because it comes from the store, ahead of any look at
    // the disk. That gives the test a chance to select the missing one.
    ASSERT_EQ(model->tracks().size(), 2u);
    model->setSelectedTrackID(tracks[1].id);
    // Replaces the listing whose check has not been answered yet. The counter must stop at 2; a
    // third signal would mean that the outdated answer was used.
    model->loadCachedTracks(source); // the first listing's answer is moot
    ASSERT_TRUE(processEventsUntil([&] { return checks == 2; }, 5));
    processEventsUntil([] { return false; }, 0.05);
    EXPECT_EQ(checks, 2);
    ASSERT_EQ(model->tracks().size(), 1u);
    EXPECT_EQ(model->tracks()[0].id, tracks[0].id);
    EXPECT_FALSE(model->selectedTrackID());
}

// The files are looked at under the names they had when the check began. A file renamed in the
// library meanwhile is listed under its new name, which the check never looked at: it stays.
TEST(LibraryViewModelTracks, AFileRenamedWhileTheFilesAreCheckedStaysListed) {
    LibraryFixture f;
    const auto music = f.folder("music");
    std::vector<Track> tracks;
    {
        auto model = f.makeReadyModel();
        f.picks = {music.string()};
        model->promptAddFolder();
        ASSERT_EQ(model->sources().size(), 1u);
        for (const char* name : {"kept.mp3", "before.mp3"}) {
            writeBytes(music / name, {0});
            Track t = makeTrack(model->sources()[0].id, (music / name).string());
            t.grade = QualityGrade::good;
            tracks.push_back(t);
        }
        model->store().persistence()->upsertTracks(tracks);
    }
    // Connected before any event is handled, as in the test above, so that the launch's own check
    // is counted as the first.
    auto model = f.makeModel();
    int checks = 0;
    QObject::connect(model.get(), &LibraryViewModel::listedFilesChecked, [&] { ++checks; });
    ASSERT_TRUE(processEventsUntil([&] { return checks == 1; }, 5)); // the launch's listing
    ASSERT_EQ(model->tracks().size(), 2u);

    // The check's worker waits until the rename is done: every thread of the pool is held from the
    // listing's settling (the check's paths are taken on the next turn of the event loop) until a
    // turn after that.
    const std::filesystem::path after = music / "after.mp3";
    // One promise releases every blocked pool thread: each task holds its own copy of the shared
    // future, and all copies wait on the same result.
    std::promise<void> renamed;
    std::shared_future<void> held = renamed.get_future().share();
    bool renameDone = false;
    QObject::connect(
        model.get(), &LibraryViewModel::listingSettled, model.get(),
        [&] {
            // One blocking task for each thread the pool may run, so none is left over to carry
            // out the check early.
            for (int i = 0; i < offThreadPool().maxThreadCount(); ++i)
                offThreadPool().start([held] { held.wait(); });
            // Queued behind the turn on which the check collects its paths, so the check holds the
            // old name when the file moves. The rename comes before the fingerprint is read, which
            // needs the file under its new name, and the threads are released last.
            QTimer::singleShot(0, model.get(), [&] {
                std::filesystem::rename(music / "before.mp3", after);
                model->updateTrackFingerprint(tracks[1].id, *FileFingerprint::read(after));
                renameDone = true;
                renamed.set_value();
            });
        },
        Qt::SingleShotConnection);
    model->loadCachedTracks(tracks[0].sourceID);
    const bool checked = processEventsUntil([&] { return checks == 2; }, 10);
    // Frees the pool threads if the rename step did not run. The flag is needed because setting
    // the promise twice throws.
    if (!renameDone)
        renamed.set_value();
    ASSERT_TRUE(checked);
    ASSERT_TRUE(renameDone);
    ASSERT_EQ(model->tracks().size(), 2u);
    // Looked up by id because the path has changed; the pointer is null if the check dropped the
    // row.
    const Track* moved = model->track(tracks[1].id);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->fingerprint.absolutePath, after.string());
}

// A read that never returns (a hung mount) is abandoned after the stall limit: its row shows why,
// the other files are probed all the same, and closing the window does not wait for it.
TEST(LibraryViewModelTracks, StalledProbeIsAbandonedAndReported) {
    // Shared with the stuck probe, which outlives the test.
    struct Hang {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    // Shared ownership, captured by value in the probe, keeps the mutex and the condition alive
    // for the stuck thread after this test's own reference is gone.
    auto hang = std::make_shared<Hang>();
    {
        LibraryFixture f;
        f.probeContainer = [hang](const std::string& path) -> std::optional<ContainerKind> {
            if (path == "/m/hung.mp3") {
                std::unique_lock lock(hang->mutex);
                // The predicate makes the wait ignore spurious wake-ups and return at once if the
                // release came first.
                hang->changed.wait(lock, [&] { return hang->released; });
            }
            return ContainerKind::mp3;
        };
        auto env = f.environment();
        // The limit is part of the environment, so the model is made by hand here and not through
        // the fixture. 200 ms keeps the test short.
        env.probeStallLimit = std::chrono::milliseconds(200);
        auto model = std::make_unique<LibraryViewModel>(env);
        Track hung = makeTrack(UUID::random(), "/m/hung.mp3");
        Track fine = makeTrack(UUID::random(), "/m/fine.mp3");
        for (Track* t : {&hung, &fine}) {
            t->codec = AudioCodec::mp3;
            t->sampleRate = 44100;
            t->grade = QualityGrade::good; // analysed: only analysed rows get a verdict
        }
        model->setTracks({hung, fine});
        model->preferences().setSelectedDeviceProfileIDs({"preset.legacy-cd"});
        // Must come back even though one probe is stuck: after the limit that probe is given up
        // and counts as answered. The other file then has its normal verdict.
        model->awaitContainerProbes();
        EXPECT_FALSE(model->compatibilityByTrackID().at(hung.id).ok);
        ASSERT_TRUE(model->unreadableReason(hung.fingerprint));
        EXPECT_NE(model->unreadableReason(hung.fingerprint)->find("did not answer"), std::string::npos);
        EXPECT_TRUE(model->compatibilityByTrackID().at(fine.id).ok);
        EXPECT_NE(f.debugLogText().find("container probe stalled, abandoned"), std::string::npos);
        model.reset(); // returns although the probe is still stuck
    }
    // The release comes after the model and the fixture are gone. Had closing them waited for the
    // probe, this line would not be reached. The flag is set under the lock so that the waiting
    // thread cannot miss the change.
    std::lock_guard lock(hang->mutex);
    hang->released = true;
    hang->changed.notify_all();
}

TEST(LibraryViewModelTracks, ForgetAndFingerprintRepairs) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    const Track a = makeTrack(UUID::random(), "/m/a.mp3");
    const Track b = makeTrack(UUID::random(), "/m/b.mp3");
    model->setTracks({a, b});
    model->recomputeCompatibilityCache();
    model->setSelectedTrackID(a.id);
    // An empty set means nothing to forget, not everything.
    model->forgetTracks({});
    EXPECT_EQ(model->tracks().size(), 2u);
    // Forgetting a track has to clear each place that refers to it: the list, the selection and
    // the compatibility map.
    model->forgetTracks({a.id});
    ASSERT_EQ(model->tracks().size(), 1u);
    EXPECT_FALSE(model->selectedTrackID().has_value());
    EXPECT_FALSE(model->compatibilityByTrackID().contains(a.id));

    FileFingerprint moved{"/m/renamed.mp3", 42, KestruneSupport::Date::fromMilliseconds(5)};
    // An id that is not listed must change nothing. With the right id the fingerprint is swapped
    // while the track keeps its identity, so references by id stay good.
    model->updateTrackFingerprint(UUID::random(), moved);
    EXPECT_EQ(model->tracks()[0].fingerprint, b.fingerprint);
    model->updateTrackFingerprint(b.id, moved);
    EXPECT_EQ(model->tracks()[0].fingerprint, moved);
    EXPECT_EQ(model->tracks()[0].id, b.id);
}

TEST(LibraryViewModelTracks, ScanProgressFraction) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    // The total is not known yet, so there is no fraction. A total of 0 gives none either, which
    // avoids dividing by zero; 5 of 10 gives 0.5.
    model->setScanState(ScanPhase::scanning(5, std::nullopt), SourceKind::source, 0);
    EXPECT_FALSE(model->scanProgressFraction().has_value());
    model->setScanState(ScanPhase::scanning(0, 0), SourceKind::source, 0);
    EXPECT_FALSE(model->scanProgressFraction().has_value());
    model->setScanState(ScanPhase::scanning(5, 10), SourceKind::source, 0);
    EXPECT_EQ(model->scanProgressFraction(), 0.5);
    EXPECT_TRUE(model->isScanning());
}

TEST(LibraryViewModelTracks, UnreadableFolderIsAnErrorNotAnEmptyFolder) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    f.picks = {f.folder("music").string()};
    model->promptAddFolder();
    const UUID id = model->sources()[0].id;
    // One row is listed beforehand, so a failed read that emptied the list could be told from one
    // that left it alone.
    model->setTracks({makeTrack(id, "/music/kept.mp3")});
    // Break the table the read needs.
    ASSERT_EQ(runCommand("sqlite3 " + shellQuote((f.dir.path() / "library.sqlite").string()) +
                         " 'PRAGMA foreign_keys=OFF; DROP TABLE track;'"),
              0);
    QString shown;
    QObject::connect(model.get(), &LibraryViewModel::trackLoadFailed, [&](const QString& m) { shown = m; });
    model->loadCachedTracks(id);
    // The failure has been reported by the time this returns, so the message, the scan phase and
    // the log can be checked without running the event loop further.
    model->awaitListing();
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_EQ(model->scanPhase().kind, ScanPhase::Kind::failed);
    EXPECT_EQ(model->tracks().size(), 1u);
    EXPECT_NE(f.debugLogText().find("loadCachedTracks FAILED"), std::string::npos);
}
