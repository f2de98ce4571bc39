#include <gtest/gtest.h>

#include <time.h>

#include <fstream>
#include <set>

#include <QCoreApplication>
#include <QSettings>
#include <QHeaderView>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>

#include "App/Shared/CompatibilityBadge.h"
#include "App/Library/LibraryTab.h"
#include "App/Library/ScanProgressBanner.h"
#include "App/Library/TrackTableModel.h"
#include "App/Library/TrackTableView.h"
#include "App/Inspector/InspectorView.h"
#include "App/Inspector/SpectrumChart.h"
#include "App/Shell/MainWindow.h"
#include "tests/App/LibraryFixture.h"
#include "tests/support/AudioFixtures.h"

using namespace KestruneCore;
using namespace VelmoraTest;
using KestruneSupport::UUID;

namespace {

QPushButton* buttonWithText(QWidget& root, const QString& text) {
    for (auto* b : root.findChildren<QPushButton*>())
        if (b->text() == text && b->isVisible())
            return b;
    return nullptr;
}

void renderLibrary(const std::filesystem::path& folder) {
    AudioSpec audioSpec;
    audioSpec.seconds = 4;
    audioSpec.outputArgs = "-c:a libmp3lame -b:a 320k -metadata title=Sunrise -metadata artist=Alpha";
    makeAudio(folder / "a.mp3", audioSpec);
    audioSpec.outputArgs = "-c:a flac -metadata title=Deep -metadata artist=Beta";
    makeAudio(folder / "sub" / "b.flac", audioSpec);
    audioSpec.outputArgs = "-c:a pcm_s16le";
    makeAudio(folder / "sub" / "c.wav", audioSpec);
}

// The CPU time (user and kernel) the calling thread spends in `action`, in milliseconds.
double threadCPUMilliseconds(const std::function<void()>& action) {
    timespec before{}, after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    action();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    return static_cast<double>(after.tv_sec - before.tv_sec) * 1e3 +
           static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e6;
}

} // namespace

TEST(LibraryWidget, AddFolderScanBrowseAndRestart) {
    LibraryFixture f;
    f.realScanner = true;
    const auto music = f.folder("Music");
    std::filesystem::create_directories(music / "sub");
    renderLibrary(music);

    std::vector<UUID> firstIDs;
    {
        auto model = f.makeReadyModel();
        LibraryTab tab(appContextOf(*model), *model);
        tab.resize(1200, 800);
        tab.show();
        EXPECT_EQ(tab.table().contentCase(), 1); // "Add a music folder to begin"

        f.picks = {music.string()};
        QPushButton* add = buttonWithText(tab, "Add Folder");
        ASSERT_NE(add, nullptr);
        add->click();
        ASSERT_EQ(model->sources().size(), 1u);
        EXPECT_EQ(tab.table().contentCase(), 3); // "Ready to scan"

        QPushButton* scan = buttonWithText(tab, "Scan");
        ASSERT_NE(scan, nullptr);
        ASSERT_TRUE(scan->isEnabled());
        scan->click();
        EXPECT_TRUE(model->isScanning());
        auto* banner = tab.findChild<ScanProgressBanner*>();
        ASSERT_NE(banner, nullptr);
        EXPECT_TRUE(banner->isVisible());

        ASSERT_TRUE(
            processEventsUntil([&] { return model->scanPhase().kind == ScanPhase::Kind::completed; }, 120));
        EXPECT_FALSE(banner->isVisible());
        EXPECT_EQ(model->scanPhase().summary.totalFiles, 3);
        EXPECT_EQ(tab.table().contentCase(), 0);
        const TrackTableModel& table = tab.table().model();
        ASSERT_EQ(table.rowCount(), 3);
        QStringList names;
        for (int r = 0; r < 3; ++r)
            names << table.index(r, TrackTableModel::name).data().toString();
        EXPECT_TRUE(names.join("|").contains("Alpha \u2014 Sunrise")) << names.join("|").toStdString();
        for (int r = 0; r < 3; ++r) {
            EXPECT_FALSE(table.index(r, TrackTableModel::duration).data().toString().isEmpty());
            EXPECT_NE(table.index(r, TrackTableModel::format).data().toString(), QString::fromUtf8("\u2014"));
        }
        for (const auto& t : model->tracks()) {
            EXPECT_TRUE(t.grade.has_value()) << t.fingerprint.absolutePath;
            EXPECT_TRUE(model->compatibilityByTrackID().contains(t.id));
            firstIDs.push_back(t.id);
        }

        // Selecting the FLAC file, which the default player preset cannot play, shows why.
        EXPECT_EQ(tab.findChildren<CompatibilityBadge*>().size(), 0);
        for (int r = 0; r < 3; ++r)
            if (table.index(r, TrackTableModel::name).data().toString().contains("Deep"))
                tab.table().tree().selectionModel()->select(
                    table.index(r, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        ASSERT_TRUE(model->selectedTrackID().has_value());
        EXPECT_EQ(tab.findChildren<CompatibilityBadge*>().size(), 1);
        model->setFilter(TrackFilter::unsupported());
        EXPECT_EQ(table.rowCount(), 1);
        model->setFilter(TrackFilter::all());

        // Search, filter and grouping act on the table.
        tab.searchField().setText("SUNRISE");
        EXPECT_EQ(table.rowCount(), 1);
        tab.searchField().clear();
        tab.table().setGroupByFolder(true);
        EXPECT_EQ(table.rowCount(), 2); // Music and Music/sub
        tab.table().setGroupByFolder(false);
        EXPECT_TRUE(model->lastScanLogURL().has_value());
    }
    {
        // A new launch restores the folder and its tracks from the database.
        auto model = f.makeReadyModel();
        ASSERT_EQ(model->sources().size(), 1u);
        ASSERT_EQ(model->tracks().size(), 3u);
        std::vector<UUID> ids;
        for (const auto& t : model->tracks())
            ids.push_back(t.id);
        std::sort(ids.begin(), ids.end());
        std::sort(firstIDs.begin(), firstIDs.end());
        EXPECT_EQ(ids, firstIDs);
        // A rescan of the unchanged folder keeps every id.
        model->scanSelectedSource(false);
        ASSERT_TRUE(
            processEventsUntil([&] { return model->scanPhase().kind == ScanPhase::Kind::completed; }, 120));
        ids.clear();
        for (const auto& t : model->tracks())
            ids.push_back(t.id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, firstIDs);
    }
}

// A folder picked while another one is scanned is listed once the scan ends, not the scanned
// folder's rows under the picked one's name.
TEST(LibraryWidget, AFolderPickedDuringAScanIsListedWhenTheScanEnds) {
    LibraryFixture f;
    f.realScanner = true;
    const auto music = f.folder("Music");
    std::filesystem::create_directories(music / "sub");
    renderLibrary(music);
    const auto other = f.folder("Other");
    AudioSpec audioSpec;
    audioSpec.seconds = 2;
    audioSpec.outputArgs = "-c:a pcm_s16le";
    makeAudio(other / "lone.wav", audioSpec);

    auto model = f.makeReadyModel();
    LibraryTab tab(appContextOf(*model), *model);
    f.picks = {other.string()};
    model->promptAddFolder();
    const UUID otherID = *model->selectedSourceID();
    model->scanSelectedSource(false);
    ASSERT_TRUE(
        processEventsUntil([&] { return model->scanPhase().kind == ScanPhase::Kind::completed; }, 120));
    f.picks = {music.string()};
    model->promptAddFolder();
    for (const auto& source : model->sources())
        if (source.path == music.string())
            model->setSelectedSourceID(source.id);
    ASSERT_NE(*model->selectedSourceID(), otherID);

    model->scanSelectedSource(false);
    ASSERT_TRUE(model->isScanning());
    model->setSelectedSourceID(otherID);
    ASSERT_TRUE(
        processEventsUntil([&] { return model->scanPhase().kind == ScanPhase::Kind::completed; }, 120));
    processEventsUntil([&] { return model->listedSourceID() == otherID && model->tracks().size() == 1; }, 10);
    EXPECT_EQ(model->listedSourceID(), otherID);
    ASSERT_EQ(model->tracks().size(), 1u);
    EXPECT_EQ(std::filesystem::path(model->tracks()[0].fingerprint.absolutePath).filename(), "lone.wav");
    tab.searchField().setText("lone");
    EXPECT_EQ(tab.table().model().rowCount(), 1);
}

// The table always shows the selected folder's rows: picking another folder during a scan lists its
// rows at once and the scan's rows stay out of them; back on the scanned folder, its rows show again
// with the scan's, all of them once the scan has ended.
TEST(LibraryWidget, TheTableShowsTheSelectedFolderDuringAScan) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    LibraryTab tab(appContextOf(*model), *model);
    f.picks = {f.folder("A").string(), f.folder("B").string()};
    model->promptAddFolder();
    model->promptAddFolder();
    ASSERT_EQ(model->sources().size(), 2u);
    const UUID a = model->sources()[0].id;
    const UUID b = model->sources()[1].id;
    auto fileIn = [&](const UUID& source, const std::string& folder, const std::string& name) {
        const auto path = f.folder(folder) / name;
        std::ofstream(path) << "audio";
        return makeTrack(source, path.string());
    };
    const Track a1 = fileIn(a, "A", "a1.mp3");
    const Track b1 = fileIn(b, "B", "b1.mp3");
    model->store().persistence()->upsertTracks({a1, b1});
    auto listedNames = [&] {
        std::set<std::string> names;
        for (const auto& t : model->tracks())
            names.insert(std::filesystem::path(t.fingerprint.absolutePath).filename().string());
        return names;
    };
    model->setSelectedSourceID(a);
    ASSERT_TRUE(processEventsUntil([&] { return model->listedSourceID() == a; }));
    model->scanSelectedSource(false);
    const auto scan = f.channel(0);
    scan->send(ScanEvents::Discovered{3});
    scan->send(ScanEvents::FileFinished{fileIn(a, "A", "a2.mp3")});
    ASSERT_TRUE(processEventsUntil([&] {
        return listedNames() == std::set<std::string>{"a1.mp3", "a2.mp3"};
    }));

    model->setSelectedSourceID(b);
    model->awaitListing();
    EXPECT_EQ(model->listedSourceID(), b);
    EXPECT_EQ(listedNames(), std::set<std::string>{"b1.mp3"});
    scan->send(ScanEvents::FileFinished{fileIn(a, "A", "a3.mp3")});
    processEventsUntil([] { return false; }, 0.5);
    EXPECT_EQ(listedNames(), std::set<std::string>{"b1.mp3"});
    EXPECT_TRUE(model->isScanning());

    model->setSelectedSourceID(a);
    model->awaitListing();
    EXPECT_EQ(model->listedSourceID(), a);
    EXPECT_TRUE(listedNames().contains("a1.mp3"));
    EXPECT_FALSE(listedNames().contains("b1.mp3"));
    scan->send(ScanEvents::Completed{});
    scan->finish();
    ASSERT_TRUE(processEventsUntil([&] { return !model->isScanning(); }));
    EXPECT_TRUE(processEventsUntil([&] {
        return listedNames() == std::set<std::string>{"a1.mp3", "a2.mp3", "a3.mp3"};
    })) << listedNames().size();
}

// A folder of 50,000 tracks is read, and its files looked at, off the GUI thread, on a click of the
// folder and on the start of its scan alike: neither holds the window for a frame (16 ms).
//
// The bound is on the GUI thread's own CPU time (CLOCK_THREAD_CPUTIME_ID, kernel time included) while
// the action's call runs. The suite runs 16 jobs at once: a watchdog timer's gaps, or the wall time
// of the call, would also count the time the GUI thread waited for a core, which says nothing about
// the code. What held the window was work of the GUI thread itself (reading the folder's rows from
// the store, building the scan's cache from them, a stat of every listed file), all of it CPU time on
// a warm page cache: hundreds of milliseconds here, under any load. The rows landing in the table
// afterwards is the table's own work, which bench/library_view follows.
TEST(LibraryWidget, AFolderOf50000TracksNeverHoldsTheWindow) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    LibraryTab tab(appContextOf(*model), *model);
    tab.resize(1200, 800);
    tab.show();
    f.picks = {f.folder("Small").string(), f.folder("Large").string()};
    model->promptAddFolder();
    model->promptAddFolder();
    ASSERT_EQ(model->sources().size(), 2u);
    const SourceItem large = model->sources()[1];
    constexpr std::size_t kTracks = 50000;
    {
        // The files need not be there: the store lists its rows all the same.
        std::vector<Track> rows;
        rows.reserve(kTracks);
        for (std::size_t i = 0; i < kTracks; ++i) {
            Track t = makeTrack(large.id, fmt::format("{}/{:05}.mp3", large.path, i));
            t.grade = QualityGrade::good;
            rows.push_back(std::move(t));
        }
        model->store().persistence()->upsertTracks(rows);
    }
    model->awaitListing();
    ASSERT_EQ(model->listedSourceID(), model->sources()[0].id);
    QListWidget& folders = tab.sidebar().folders();
    ASSERT_EQ(folders.count(), 2);

    // The least of three tries: what the action does itself shows in every try, a cache the load
    // spoiled in few.
    double clickMS = 1e9;
    for (int i = 0; i < 3; ++i) {
        folders.setCurrentRow(0);
        clickMS = std::min(clickMS, threadCPUMilliseconds([&] { folders.setCurrentRow(1); }));
    }
    EXPECT_EQ(model->selectedSourceID(), large.id);
    EXPECT_LT(clickMS, 16.0);
    ASSERT_TRUE(processEventsUntil([&] { return model->tracks().size() == kTracks; }, 120));
    EXPECT_EQ(model->listedSourceID(), large.id);
    model->setSelectedTrackID(model->tracks().front().id);

    double scanMS = 1e9;
    for (int i = 0; i < 3; ++i) {
        model->cancelScan(); // its job stops before it starts a scanner
        scanMS = std::min(scanMS, threadCPUMilliseconds([&] { model->scanSelectedSource(false); }));
    }
    EXPECT_LT(scanMS, 16.0);
    EXPECT_TRUE(model->isScanning());
    // The scan's job lists the folder with its files looked at: none is there.
    std::set<UUID> left;
    QObject::connect(model.get(), &LibraryViewModel::tracksLeft,
                     [&](const std::set<UUID>& ids) { left = ids; });
    ASSERT_TRUE(processEventsUntil([&] { return left.size() == kTracks && !model->pendingListing(); }, 120));
    EXPECT_TRUE(model->tracks().empty());
    EXPECT_FALSE(model->selectedTrackID());
    const auto scan = f.channel(0);
    scan->send(ScanEvents::Completed{});
    scan->finish();
    ASSERT_TRUE(processEventsUntil([&] { return !model->isScanning(); }, 60));
    RecordProperty("click_cpu_ms", std::to_string(clickMS));
    RecordProperty("scan_start_cpu_ms", std::to_string(scanMS));
}

// A narrow table (a wide inspector beside it) scrolls sideways; the Track column keeps at least
// its default width and a wide table gives it all the spare room.
TEST(LibraryWidget, TheTrackColumnKeepsItsWidth) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    TrackTableView table(*model);
    table.show();
    QHeaderView* header = table.tree().header();
    for (const int width : {520, 900, 1600}) {
        table.resize(width, 600);
        QCoreApplication::processEvents();
        const int name = header->sectionSize(TrackTableModel::name);
        EXPECT_GE(name, 300) << width;
        int others = 0;
        for (int c = 0; c < header->count(); ++c)
            if (c != TrackTableModel::name && !header->isSectionHidden(c)) {
                EXPECT_GE(header->sectionSize(c), 56) << width << " column " << c;
                others += header->sectionSize(c);
            }
        if (table.tree().viewport()->width() > 300 + others) {
            EXPECT_EQ(name + others, table.tree().viewport()->width()) << width;
        }
    }
}

// The strip along the bottom shows a running scan's progress: a share once the files are counted,
// a busy bar before, nothing once the scan is over.
TEST(LibraryWidget, TheStatusStripShowsAScansProgress) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    StatusBarView strip(*model);
    strip.show();
    struct Case {
        ScanPhase phase;
        bool shown;
        int maximum;
        int value;
    };
    const Case cases[] = {
        {ScanPhase::scanning(0, std::nullopt), true, 0, -1},
        {ScanPhase::scanning(3, 10), true, 1000, 300},
        {ScanPhase::scanning(10, 10), true, 1000, 1000},
        {ScanPhase::completed({}), false, -1, -1},
        {ScanPhase::cancelled(), false, -1, -1},
    };
    for (const auto& c : cases) {
        model->setScanState(c.phase,
                            c.phase.kind == ScanPhase::Kind::scanning
                                ? std::optional<SourceKind>(SourceKind::source)
                                : std::nullopt,
                            0);
        EXPECT_EQ(strip.progress().isVisible(), c.shown) << strip.text().toStdString();
        if (c.maximum >= 0) {
            EXPECT_EQ(strip.progress().maximum(), c.maximum) << strip.text().toStdString();
        }
        if (c.value >= 0) {
            EXPECT_EQ(strip.progress().value(), c.value) << strip.text().toStdString();
        }
    }
}

TEST(LibraryWidget, CollapsedFolderSectionsSurviveSortingAndRegrouping) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    const UUID s = UUID::random();
    model->setTracks({makeTrack(s, "/M/A/1.mp3"), makeTrack(s, "/M/B/2.mp3"), makeTrack(s, "/M/A/3.mp3")});
    TrackTableView view(*model);
    view.setGroupByFolder(true);
    auto& tree = view.tree();
    const auto& table = view.model();
    ASSERT_EQ(table.rowCount(), 2);
    // A section header has the row's width, not the first column's, for its name, chips and count.
    for (int r = 0; r < table.rowCount(); ++r)
        EXPECT_TRUE(tree.isFirstColumnSpanned(r, QModelIndex()));
    const int rowB = table.groups()[0].folderPath == "/M/B" ? 0 : 1;
    tree.collapse(table.index(rowB, 0));
    view.model().sortByColumn(TrackTableModel::name);
    view.model().sortByColumn(TrackTableModel::name);
    for (int r = 0; r < table.rowCount(); ++r)
        EXPECT_EQ(tree.isExpanded(table.index(r, 0)),
                  table.groups()[static_cast<std::size_t>(r)].folderPath != "/M/B");
    view.setGroupByFolder(false);
    view.setGroupByFolder(true);
    for (int r = 0; r < table.rowCount(); ++r)
        EXPECT_EQ(tree.isExpanded(table.index(r, 0)),
                  table.groups()[static_cast<std::size_t>(r)].folderPath != "/M/B");
}

// A search that hides every track says so; Ctrl+F reaches the search field from the table.
TEST(LibraryWidget, EmptySearchStateAndFindShortcut) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    f.picks.push_back(f.folder("Music").string());
    model->promptAddFolder();
    const UUID s = model->sources().at(0).id;
    model->setTracks({makeTrack(s, "/M/A/1.mp3"), makeTrack(s, "/M/B/2.mp3")});
    LibraryTab tab(appContextOf(*model), *model);
    tab.resize(1200, 700);
    tab.show();
    EXPECT_EQ(tab.table().contentCase(), 0);
    tab.searchField().setText("no such track");
    EXPECT_EQ(tab.table().contentCase(), 4);
    QPushButton* clear = buttonWithText(tab, "Clear Search");
    ASSERT_NE(clear, nullptr);
    clear->click();
    EXPECT_TRUE(model->searchText().empty());
    EXPECT_TRUE(tab.searchField().text().isEmpty());
    EXPECT_EQ(tab.table().contentCase(), 0);
    // A filter that hides every track still shows the (empty) table.
    model->setFilter(TrackFilter::forGrade(QualityGrade::excellent));
    EXPECT_EQ(tab.table().contentCase(), 0);

    QShortcut* find = nullptr;
    for (auto* shortcut : tab.findChildren<QShortcut*>())
        if (shortcut->key() == QKeySequence(QKeySequence::Find))
            find = shortcut;
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(find->key(), QKeySequence(Qt::CTRL | Qt::Key_F));
    tab.searchField().setText("1.mp3");
    tab.activateWindow();
    tab.table().tree().setFocus();
    emit find->activated();
    EXPECT_EQ(tab.focusWidget(), &tab.searchField());
    EXPECT_EQ(tab.searchField().selectedText(), "1.mp3");
}

// The sort order the user picked by clicking the headers is the table's order at the next launch.
TEST(LibraryWidget, TheSortOrderSurvivesARestart) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    QSettings().remove(TrackTableView::kSortOrderKey);
    {
        TrackTableView table(*model);
        emit table.tree().header()->sectionClicked(TrackTableModel::bpm);
        emit table.tree().header()->sectionClicked(TrackTableModel::bpm);
        ASSERT_EQ(table.model().sortOrder().front(), (TrackTableModel::SortKey{TrackTableModel::bpm, false}));
    }
    TrackTableView next(*model);
    const std::vector<TrackTableModel::SortKey> expected = {
        {TrackTableModel::bpm, false}, {TrackTableModel::grade, true}, {TrackTableModel::name, true}};
    EXPECT_EQ(next.model().sortOrder(), expected);
    EXPECT_EQ(next.tree().header()->sortIndicatorSection(), TrackTableModel::bpm);
    EXPECT_EQ(next.tree().header()->sortIndicatorOrder(), Qt::DescendingOrder);
    QSettings().remove(TrackTableView::kSortOrderKey);
}

// The Duplicates tab's folders are its own: one folder in both tabs is one entry in the library's
// sidebar, a folder only the Duplicates tab has is none, and neither becomes the library's selection,
// before or after a restart.
TEST(LibraryWidget, TheSidebarListsOnlyTheLibrarysOwnFolders) {
    LibraryFixture f;
    const auto shared = f.folder("Shared");
    const auto onlyDuplicates = f.folder("Elsewhere");
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch == 0 ? "added" : "restored");
        auto model = f.makeReadyModel();
        if (launch == 0) {
            model->addFolder(onlyDuplicates.string(), SourceKind::duplicateSource);
            EXPECT_FALSE(model->selectedSourceID().has_value());
            model->addFolder(shared.string(), SourceKind::duplicateSource);
            model->addFolder(shared.string(), SourceKind::source);
        }
        ASSERT_EQ(model->sources().size(), 3u);
        LibraryTab tab(appContextOf(*model), *model);
        QStringList entries;
        for (int r = 0; r < tab.sidebar().folders().count(); ++r)
            entries << tab.sidebar().folders().item(r)->text();
        EXPECT_EQ(entries, QStringList{"Shared\n" + QString::fromStdString(shared.string())});
        ASSERT_EQ(model->librarySources().size(), 1u);
        EXPECT_EQ(model->selectedSourceID(), model->librarySources().front().id);
        tab.sidebar().folders().setCurrentRow(0);
        EXPECT_EQ(model->selectedSourceID(), model->librarySources().front().id);
    }
}

// The spectrum chart of an analysed track is there after a restart, and after a rescan that finds
// the file unchanged, not only right after the track's analysis.
TEST(LibraryWidget, TheSpectrumChartSurvivesARestartAndARescan) {
    LibraryFixture f;
    f.realScanner = true;
    const auto music = f.folder("Music");
    AudioSpec audio;
    audio.seconds = 6;
    audio.outputArgs = "-c:a flac";
    makeAudio(music / "a.flac", audio);
    const auto scanned = [](LibraryViewModel& model) {
        return processEventsUntil([&] { return model.scanPhase().kind == ScanPhase::Kind::completed; }, 120);
    };
    std::vector<SpectrumPoint> analysed;
    for (const char* when : {"analysed", "after a restart", "after a rescan"}) {
        SCOPED_TRACE(when);
        auto model = f.makeReadyModel();
        LibraryTab tab(appContextOf(*model), *model);
        if (analysed.empty()) {
            model->addFolder(music.string(), SourceKind::source);
            model->scanSelectedSource(false);
            ASSERT_TRUE(scanned(*model));
        } else if (std::string_view(when) == "after a rescan") {
            model->scanSelectedSource(false);
            ASSERT_TRUE(scanned(*model));
        }
        ASSERT_TRUE(processEventsUntil([&] { return model->tracks().size() == 1; }));
        model->setSelectedTrackID(model->tracks()[0].id);
        ASSERT_NE(tab.inspector().spectrumChart(), nullptr);
        ASSERT_TRUE(tab.inspector().shownTrack());
        if (analysed.empty())
            analysed = tab.inspector().shownTrack()->spectrumPoints;
        EXPECT_EQ(tab.inspector().shownTrack()->spectrumPoints, analysed);
        EXPECT_FALSE(tab.inspector().spectrumChart()->layout().plotted.empty());
    }
}
