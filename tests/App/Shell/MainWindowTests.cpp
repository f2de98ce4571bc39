#include <gtest/gtest.h>

#include <map>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QShortcut>
#include <QTest>
#include <QToolButton>

#include "App/Converter/ConverterViewModel.h"
#include "App/Converter/ConverterTab.h"
#include "App/Duplicates/DuplicateFinderTab.h"
#include "App/Library/LibraryTab.h"
#include "App/Roadmap/RoadmapTab.h"
#include "App/USB/USBTab.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/NavigationModel.h"
#include "App/Shared/SheetDialog.h"
#include "App/Updates/UpdaterCheckCommand.h"
#include "KestruneCore/Services/Renaming/RenameLogRepository.h"
#include "KestruneCore/Services/USB/SysfsTreeDeviceLayer.h"
#include "tests/App/AppTestSupport.h"
#include "tests/App/LibraryFixture.h"
#include "tests/support/AudioFixtures.h"

using namespace KestruneCore;

namespace {

// The whole window over a test library whose scans are fed by the test, and an empty drive tree.
struct Window {
    explicit Window(VelmoraTest::LibraryFixture& f)
        : library(f.makeModel()),
          window(*library, navigation, updater, converter, nullptr,
                 std::make_shared<SysfsTreeDeviceLayer>((f.dir.path() / "sysfs").string())) {}
    ~Window() {
        library->cancelScan();
        library->awaitCurrentScan();
    }

    std::unique_ptr<LibraryViewModel> library;
    NavigationModel navigation;
    UpdaterCheckCommand updater;
    ConverterViewModel converter;
    MainWindow window;
};

// Every action of the menu bar by its text (without mnemonics), with its menu.
std::map<QString, QAction*> menuActions(QMainWindow& window) {
    std::map<QString, QAction*> out;
    for (QAction* menu : window.menuBar()->actions())
        if (menu->menu())
            for (QAction* a : menu->menu()->actions())
                if (!a->isSeparator())
                    out[menu->text().remove('&') + "/" + a->text().remove('&')] = a;
    return out;
}

} // namespace

// The menus a user finds, each with the shortcut it shows, and the five tabs in their order.
TEST(MainWindow, HasItsMenusShortcutsAndTabs) {
    VelmoraTest::LibraryFixture f;
    Window w(f);
    const auto actions = menuActions(w.window);
    const std::map<QString, QKeySequence> expected = {
        {"File/Add Folder\u2026", QKeySequence(Qt::CTRL | Qt::Key_N)},
        {"File/Quit", QKeySequence(QKeySequence::Quit)},
        {"Edit/Undo Last Library Action", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Z)},
        {"Edit/Preferences\u2026", QKeySequence(Qt::CTRL | Qt::Key_Comma)},
        {"View/Show Logs in File Manager", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L)},
        {"View/Open Last Scan Log", QKeySequence()},
        {"View/Open Debug Log", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D)},
    };
    for (const auto& [name, keys] : expected) {
        auto it = actions.find(name);
        ASSERT_NE(it, actions.end()) << name.toStdString();
        EXPECT_EQ(it->second->shortcut(), keys) << name.toStdString();
    }
    // No scan has run in this library: there is no log to open yet.
    EXPECT_FALSE(w.window.openLastScanLogAction()->isEnabled());
    w.library->setLastScanLogURL("/logs/scan.log");
    EXPECT_TRUE(w.window.openLastScanLogAction()->isEnabled());

    ASSERT_EQ(w.window.tabs().count(), 5);
    EXPECT_EQ(w.window.tabs().widget(0), &w.window.libraryTab());
    EXPECT_EQ(w.window.tabs().widget(1), &w.window.duplicatesTab());
    EXPECT_EQ(w.window.tabs().widget(2), &w.window.converterTab());
    EXPECT_EQ(w.window.tabs().widget(3), &w.window.usbTab());
    EXPECT_EQ(w.window.tabs().widget(4), &w.window.roadmapTab());
    w.navigation.setSelectedTab(AppTab::roadmap);
    EXPECT_EQ(w.window.tabs().currentWidget(), &w.window.roadmapTab());
}

// Building the window shows nothing of its own: no part of it (the inspector, its handle) is shown
// while it still has no parent, which would put it on the screen as a window of its own for a moment
// and take a close request meant for the main window.
TEST(MainWindow, BuildingItPutsNoStrayWindowOnTheScreen) {
    struct ShownWindows : QObject {
        QStringList names;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Show)
                if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->isWindow())
                    names << QString::fromLatin1(widget->metaObject()->className()) + " " +
                                 widget->objectName();
            return false;
        }
    } shown;
    VelmoraTest::LibraryFixture f;
    qApp->installEventFilter(&shown);
    {
        Window w(f);
        qApp->removeEventFilter(&shown);
    }
    qApp->removeEventFilter(&shown);
    EXPECT_TRUE(shown.names.isEmpty()) << shown.names.join(", ").toStdString();
}

// The window is built before anything is read: the remembered folders are restored on the first
// turn of the event loop, after the window exists, and the folder then shows in the library tab.
TEST(MainWindow, RestoresTheFoldersAfterTheWindowIsBuilt) {
    VelmoraTest::LibraryFixture f;
    {
        auto first = f.makeReadyModel();
        first->addFolder(f.folder("music").string(), SourceKind::source);
    }
    Window w(f);
    EXPECT_TRUE(w.library->sources().empty());
    w.window.show();
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return w.library->sources().size() == 1; }));
    EXPECT_EQ(w.library->selectedSourceID(), w.library->sources()[0].id);
    w.library->awaitListing();
    EXPECT_EQ(w.library->listedSourceID(), w.library->sources()[0].id);
}

// Ctrl+R and Ctrl+Shift+R pressed in the window while the selected folder is being scanned leave
// that scan running; after it has ended, Ctrl+Shift+R starts a new one.
TEST(MainWindow, ScanShortcutsDoNotRestartARunningScan) {
    VelmoraTest::LibraryFixture f;
    Window w(f);
    w.window.show();
    QApplication::setActiveWindow(&w.window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    w.library->addFolder(f.folder("music").string(), SourceKind::source);
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return w.library->selectedSourceID().has_value(); }));

    QTest::keyClick(&w.window, Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return w.library->isScanning(); }));
    const auto first = f.channel(0);
    QTest::keyClick(&w.window, Qt::Key_R, Qt::ControlModifier);
    QTest::keyClick(&w.window, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    // A scan started again would have its scanner started by now.
    VelmoraTest::processEventsUntil([] { return false; }, 0.2);
    EXPECT_EQ(f.scansStarted(), 1u);
    EXPECT_FALSE(first->isCancelled());
    EXPECT_TRUE(w.library->isScanning());

    first->send(ScanEvents::Completed{});
    first->finish();
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return !w.library->isScanning(); }));
    QTest::keyClick(&w.window, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(f.request(1).cache.empty()); // forced: the scanner gets no cache
}

// Ctrl+F reaches the search field right after a switch of tabs, whatever the focus was left on: here
// a button of the tab bar, as a keyboard user leaves it.
TEST(MainWindow, FindReachesTheSearchRightAfterATabSwitch) {
    VelmoraTest::LibraryFixture f;
    Window w(f);
    w.window.show();
    QApplication::setActiveWindow(&w.window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    QToolButton* roadmapButton = nullptr;
    for (auto* b : w.window.findChildren<QToolButton*>())
        if (b->toolTip() == appTabTitle(AppTab::roadmap))
            roadmapButton = b;
    ASSERT_NE(roadmapButton, nullptr);

    w.navigation.setSelectedTab(AppTab::roadmap);
    roadmapButton->setFocus(Qt::TabFocusReason);
    w.navigation.setSelectedTab(AppTab::sonmira);
    QCoreApplication::processEvents();
    QTest::keyClick(&w.window, Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), &w.window.libraryTab().searchField());

    // On another tab the keys are that tab's: the library's search is not reached through it.
    w.navigation.setSelectedTab(AppTab::roadmap);
    roadmapButton->setFocus(Qt::TabFocusReason);
    QTest::keyClick(&w.window, Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), roadmapButton);
}

// Only the shown tab's button looks chosen. A button that had the keyboard's focus (reached with
// Tab and pressed with Space) and was left with a click on another tab's button looks, once another
// tab shows, just as a button never used.
TEST(MainWindow, OnlyTheShownTabsButtonLooksChosen) {
    VelmoraTest::LibraryFixture f;
    Window w(f);
    w.window.show();
    QApplication::setActiveWindow(&w.window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    std::map<AppTab, QToolButton*> buttons;
    for (auto* b : w.window.findChildren<QToolButton*>())
        for (AppTab tab : kAllAppTabs)
            if (b->toolTip() == appTabTitle(tab))
                buttons[tab] = b;
    ASSERT_EQ(buttons.size(), kAllAppTabs.size());
    QToolButton* duplicates = buttons.at(AppTab::duplicateFinder);

    duplicates->setFocus(Qt::TabFocusReason);
    QTest::keyClick(duplicates, Qt::Key_Space);
    ASSERT_EQ(w.navigation.selectedTab(), AppTab::duplicateFinder);
    QTest::mouseClick(buttons.at(AppTab::converter), Qt::LeftButton);
    QCoreApplication::processEvents();
    ASSERT_EQ(w.navigation.selectedTab(), AppTab::converter);
    for (const auto& [tab, b] : buttons)
        EXPECT_EQ(b->isChecked(), tab == AppTab::converter) << appTabTitle(tab).toStdString();
    const QImage drawn = duplicates->grab().toImage();
    duplicates->clearFocus();
    w.window.setFocus();
    QCoreApplication::processEvents();
    EXPECT_TRUE(drawn == duplicates->grab().toImage());
}

// Quit (Ctrl+Q) pressed over a sheet closes the window, as it does without one: the sheet, which
// refuses to be closed by anything but its own flow, neither swallows the keys nor stops the quit.
TEST(MainWindow, QuitOverASheetClosesTheWindow) {
    VelmoraTest::LibraryFixture f;
    Window w(f);
    w.window.show();
    QApplication::setActiveWindow(&w.window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    SheetDialog sheet(&w.window.libraryTab());
    sheet.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    // The key is the desktop's Quit key (Ctrl+Q), which the test platform leaves unbound: the sheet's
    // shortcut is found by being the menu's.
    QShortcut* quit = nullptr;
    for (auto* shortcut : sheet.findChildren<QShortcut*>())
        if (shortcut->key() == menuActions(w.window)["File/Quit"]->shortcut())
            quit = shortcut;
    ASSERT_NE(quit, nullptr);
    emit quit->activated();
    EXPECT_FALSE(w.window.isVisible());
    sheet.dismiss();
}

// The undo's outcome sits in the library's status strip beside a sign that fits it: a warning when
// nothing could be undone, a plain mark when there was nothing to undo, never a tick for either.
TEST(MainWindow, UndoOutcomesCarryASignThatFitsThem) {
    VelmoraTest::LibraryFixture f;
    Window w(f);
    ASSERT_NE(w.library->store().persistence(), nullptr);
    // The newest rename's file has gone since: the undo refuses it.
    RenameLogRepository renames(w.library->store().persistence()->dbPool());
    renames.record(RenameReceipt{KestruneSupport::UUID::random(), KestruneSupport::UUID::random(),
                                 f.dir.path() / "old.mp3", f.dir.path() / "new.mp3",
                                 KestruneSupport::Date::now()});
    const auto actions = menuActions(w.window);
    QAction* undo = actions.at("Edit/Undo Last Library Action");
    StatusBarView& strip = w.window.libraryTab().statusBar();

    undo->trigger();
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return strip.noticeTone().has_value(); }));
    EXPECT_TRUE(strip.text().startsWith("Nothing was undone")) << strip.text().toStdString();
    EXPECT_EQ(strip.noticeTone(), StatusBarView::Tone::warning);

    undo->trigger();
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return strip.text() == "Nothing to undo."; }));
    EXPECT_EQ(strip.noticeTone(), StatusBarView::Tone::info);
}

// A file trashed or moved by any tab leaves the Converter's queue too, not only the library's list.
TEST(MainWindow, AFileThatLeftItsPlaceLeavesTheConvertersQueue) {
    VelmoraTest::LibraryFixture f;
    Window w(f);
    const auto folder = f.folder("in");
    VelmoraTest::AudioSpec audio;
    audio.outputArgs = "-c:a flac";
    VelmoraTest::makeAudio(folder / "A.flac", audio);
    Track t;
    t.id = KestruneSupport::UUID::random();
    t.fingerprint = *FileFingerprint::read(folder / "A.flac");
    t.codec = AudioCodec::flac;
    t.sampleRate = 44100;
    t.bitDepth = 16;
    t.channels = 2;
    DeviceProfile player;
    player.id = "test.wav-player";
    player.displayName = "WAV Player";
    player.sampleRates = {44100};
    player.bitDepths = {16};
    player.codecs = {AudioCodec::wav};
    w.converter.enqueue({t}, {player});
    w.converter.awaitPlanning();
    ASSERT_EQ(w.converter.queue().size(), 1u);
    w.library->forgetTracks({t.id});
    EXPECT_TRUE(w.converter.queue().empty());
}
