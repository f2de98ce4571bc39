#pragma once

#include <QButtonGroup>
#include <QMainWindow>
#include <QStackedWidget>

#include <memory>

#include "App/Shared/AppContext.h"

namespace KestruneCore {
class DeviceLayer;
class FormatHelperClient;
} // namespace KestruneCore

class ConverterTab;
class ConverterViewModel;
class DuplicateFinderTab;
class LibraryViewModel;
class NavigationModel;
class UpdaterCheckCommand;
class LibraryTab;
class LibraryUndoCommand;
class RoadmapTab;
class SettingsView;
class PlayerEngine;
class GlobalPlayerBar;
class USBTab;
class CloseRequests;
class TagWritingEnvironment;

// The context the window hands to the tabs, the bulk flows and the library undo: the pieces the
// library model was built with; `tagWriting` none: the program's own.
AppContext appContextOf(LibraryViewModel& library, TagWritingEnvironment* tagWriting = nullptr);

// The main window: the tab bar, the five tabs (all alive for the window's life), the menus.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // `usbDevices`: where the USB tab finds drives; udev when none is given.
    MainWindow(LibraryViewModel& library, NavigationModel& navigation, UpdaterCheckCommand& updater,
               ConverterViewModel& converter, QWidget* parent = nullptr,
               std::shared_ptr<KestruneCore::DeviceLayer> usbDevices = nullptr);
    ~MainWindow() override;

    LibraryTab& libraryTab() { return *libraryTab_; }
    RoadmapTab& roadmapTab() { return *roadmapTab_; }
    USBTab& usbTab() { return *usbTab_; }
    DuplicateFinderTab& duplicatesTab() { return *duplicatesTab_; }
    ConverterTab& converterTab() { return *converterTab_; }
    QStackedWidget& tabs() { return *tabs_; }
    QAction* openLastScanLogAction() { return openLastScanLog_; }
    // The launch checks; false when the program must quit.
    bool runStartupSequence();
    void showPreferences();
    // Puts the application's player in the window: the bar under the tabs and the library
    // tab's panel.
    void attachPlayer(PlayerEngine& player);
    GlobalPlayerBar* playerBar() { return playerBar_; }
    // "Undo Last Library Action" (Edit menu), made on first use.
    LibraryUndoCommand& libraryUndo();

protected:
    void showEvent(QShowEvent* event) override;
    // Closing the window ends the program, whatever sheet or other window is open.
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMenus();
    QWidget* buildTabBar();
    // Logs a changed helper executable; once per installation offers to enable the helper.
    void offerFormatHelperApproval();

    LibraryViewModel& library_;
    // What the tabs share; built from the library model's pieces.
    AppContext context_;
    NavigationModel& navigation_;
    UpdaterCheckCommand& updater_;
    ConverterViewModel& converter_;
    QStackedWidget* tabs_;
    LibraryTab* libraryTab_;
    RoadmapTab* roadmapTab_;
    std::shared_ptr<KestruneCore::FormatHelperClient> helperClient_;
    USBTab* usbTab_;
    DuplicateFinderTab* duplicatesTab_;
    ConverterTab* converterTab_;
    QButtonGroup* tabButtons_;
    QAction* openLastScanLog_ = nullptr;
    SettingsView* settings_ = nullptr;
    GlobalPlayerBar* playerBar_ = nullptr;
    LibraryUndoCommand* libraryUndo_ = nullptr;
    std::unique_ptr<CloseRequests> closeRequests_;
};
