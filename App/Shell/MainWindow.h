#pragma once

#include <QButtonGroup>
#include <QMainWindow>
#include <QStackedWidget>

class ConverterTab;
class ConverterViewModel;
class DuplicateFinderTab;
class LibraryViewModel;
class NavigationModel;
class UpdaterCheckCommand;
class LibraryTab;
class RoadmapTab;
class SettingsView;

// The main window: the tab bar, the five tabs (all alive for the window's life), the menus.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(LibraryViewModel& library, NavigationModel& navigation, UpdaterCheckCommand& updater,
               ConverterViewModel& converter, QWidget* parent = nullptr);

    LibraryTab& libraryTab() { return *libraryTab_; }
    RoadmapTab& roadmapTab() { return *roadmapTab_; }
    DuplicateFinderTab& duplicatesTab() { return *duplicatesTab_; }
    ConverterTab& converterTab() { return *converterTab_; }
    QStackedWidget& tabs() { return *tabs_; }
    QAction* openLastScanLogAction() { return openLastScanLog_; }
    // The launch checks; false when the program must quit.
    bool runStartupSequence();
    void showPreferences();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildMenus();
    QWidget* buildTabBar();

    LibraryViewModel& library_;
    NavigationModel& navigation_;
    UpdaterCheckCommand& updater_;
    ConverterViewModel& converter_;
    QStackedWidget* tabs_;
    LibraryTab* libraryTab_;
    RoadmapTab* roadmapTab_;
    DuplicateFinderTab* duplicatesTab_;
    ConverterTab* converterTab_;
    QButtonGroup* tabButtons_;
    QAction* openLastScanLog_ = nullptr;
    SettingsView* settings_ = nullptr;
};
