#include "App/Shell/ScreenshotScript.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <memory>

#include "App/Converter/ConverterViewModel.h"
#include "App/Duplicates/DuplicateFinderTab.h"
#include "App/Duplicates/DuplicateFinderViewModel.h"
#include "App/Inspector/InspectorView.h"
#include "App/Library/LibraryTab.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Renaming/RenameFlowController.h"
#include "App/Roadmap/RoadmapTab.h"
#include "App/Roadmap/RoadmapViewModel.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/NavigationModel.h"
#include "App/Shell/SettingsView.h"
#include "App/Tagging/BulkTagFlow.h"
#include "App/USB/USBTab.h"

namespace {

// The run's outcome is its exit status; the line on stderr names the file for the caller's log.
void savePictureAndQuit(const QPixmap& picture, const QString& path) {
    const bool ok = picture.save(path);
    fmt::print(stderr, "velmora: {} {}\n", ok ? "wrote" : "could not write", path.toStdString());
    QApplication::exit(ok ? 0 : 1);
}

// Saves the window's picture and ends the program.
// With `column`, the picture shows that widget whole beside the window (a scrolled column, such as
// the inspector, longer than the screen).
void saveScreenshot(MainWindow& window, const QString& path, QWidget* column = nullptr) {
    static bool saved = false;
    if (saved)
        return;
    saved = true;
    QPixmap picture = window.grab();
    {
        // A sheet open over the window is drawn where it hangs, below the window's top edge.
        QPainter painter(&picture);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(w);
                dialog && dialog->isVisible() && dialog->window() != &window && dialog->parentWidget() &&
                dialog->parentWidget()->window() == &window)
                painter.drawPixmap((picture.width() - dialog->width()) / 2, 48, dialog->grab());
    }
    if (column) {
        const QPixmap whole = column->grab();
        QPixmap both(picture.width() + whole.width(), std::max(picture.height(), whole.height()));
        both.fill(window.palette().color(QPalette::Window));
        QPainter painter(&both);
        painter.drawPixmap(0, 0, picture);
        painter.drawPixmap(picture.width(), 0, whole);
        painter.end();
        picture = both;
    }
    savePictureAndQuit(picture, path);
}

// Selects the listed track whose file has this name (nothing when the name is empty or unknown).
void selectTrackNamed(LibraryViewModel& library, const QString& name) {
    if (name.isEmpty())
        return;
    for (const auto& t : library.tracks())
        if (t.url().filename().string() == name.toStdString())
            library.setSelectedTrackID(t.id);
}

} // namespace

// The caller's script goes when this returns: the callbacks below keep copies of what they need.
void runScreenshotScript(MainWindow& window, LibraryViewModel& library, ConverterViewModel& converter,
                         NavigationModel& navigation, const ScreenshotScript& script) {
    const QString shot = script.picture;
    if (script.openSheet == "preferences") {
        // The Preferences window stands on its own: its picture is that window's.
        window.showPreferences();
        if (!shot.isEmpty())
            QTimer::singleShot(800, &window, [shot] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* preferences = qobject_cast<SettingsView*>(w);
                        preferences && preferences->isVisible()) {
                        savePictureAndQuit(preferences->grab(), shot);
                        return;
                    }
                QApplication::exit(1);
            });
        return;
    }
    if (!shot.isEmpty() && navigation.selectedTab() == AppTab::usb) {
        // The enumerator lists the drives on its own thread first.
        QTimer::singleShot(500, &window, [&, shot, sheet = script.usbSheet] {
            window.usbTab().stageForPicture(sheet, [&, shot] { saveScreenshot(window, shot); });
        });
        QTimer::singleShot(20000, &window, [&, shot] { saveScreenshot(window, shot); });
    } else if (!shot.isEmpty() && navigation.selectedTab() == AppTab::roadmap) {
        // The picture waits for both lists (the tab's first load runs when the window shows).
        QObject::connect(
            &window.roadmapTab().viewModel(), &RoadmapViewModel::refreshAllFinished, &window,
            [&, shot] { QTimer::singleShot(300, &window, [&, shot] { saveScreenshot(window, shot); }); });
        QTimer::singleShot(20000, &window, [&, shot] { saveScreenshot(window, shot); });
    } else if (!script.duplicatesFolder.isEmpty()) {
        // The tab's first refresh runs as the window shows; the scan of the folder follows it.
        library.addFolder(script.duplicatesFolder.toStdString(), KestruneCore::SourceKind::duplicateSource);
        auto* duplicates = window.duplicatesTab().viewModel();
        auto scanned = std::make_shared<bool>(false);
        QObject::connect(
            duplicates, &DuplicateFinderViewModel::busyChanged, &window, [&, duplicates, scanned, shot] {
                if (duplicates->busy())
                    return;
                if (!*scanned) {
                    *scanned = duplicates->rescanAll();
                } else if (!shot.isEmpty()) {
                    QTimer::singleShot(800, &window, [&, shot] { saveScreenshot(window, shot); });
                }
            });
        if (!duplicates->busy())
            *scanned = duplicates->rescanAll();
    } else if (script.scan && library.selectedSourceID()) {
        const QString sheet = script.openSheet;
        const QString into = script.convertInto;
        if (!into.isEmpty() && !shot.isEmpty())
            QObject::connect(&converter, &ConverterViewModel::runStateChanged, &window, [&, shot] {
                if (!converter.isRunning())
                    QTimer::singleShot(800, &window, [&, shot] { saveScreenshot(window, shot); });
            });
        // The script goes on when the scan ends, however it ends: a scan that failed (a damaged track
        // table) is pictured with its message. A failure before the scan started is not its end.
        auto started = std::make_shared<bool>(false);
        if (!shot.isEmpty() || !sheet.isEmpty() || !into.isEmpty())
            QObject::connect(
                &library, &LibraryViewModel::scanStateChanged, &window,
                [&, shot, sheet, into, started, track = script.selectTrack] {
                    if (library.isScanning())
                        *started = true;
                    if (!*started || library.isScanning() ||
                        library.scanPhase().kind == ScanPhase::Kind::idle)
                        return;
                    if (!into.isEmpty()) {
                        if (converter.isRunning() || !converter.queue().empty())
                            return;
                        sendToConverter(library.preferences(), converter, navigation, library.tracks());
                        converter.setOutputFolderURL(QDir(into).absolutePath().toStdString());
                        converter.runAll();
                        if (!converter.isRunning() && !shot.isEmpty()) // nothing to convert
                            QTimer::singleShot(800, &window, [&, shot] { saveScreenshot(window, shot); });
                        return;
                    }
                    selectTrackNamed(library, track);
                    // A selected track's artwork, tags and waveform are read in the background first.
                    const bool selected = !track.isEmpty();
                    auto save = [&window, shot, selected] {
                        if (!shot.isEmpty())
                            QTimer::singleShot(selected ? 2500 : 800, &window, [&window, shot, selected] {
                                saveScreenshot(window, shot,
                                               selected ? window.libraryTab().inspector().detail() : nullptr);
                            });
                    };
                    LibraryTab& tab = window.libraryTab();
                    if (sheet == "bulk-tags") {
                        QObject::connect(&tab.bulkTagFlow(), &BulkTagFlow::phaseChanged, &window,
                                         [&tab, save] {
                                             if (tab.bulkTagFlow().phase() == BulkTagFlow::Phase::review)
                                                 save();
                                         });
                        tab.bulkTagFlow().prepareBulkReview(library.tracks());
                    } else if (sheet == "rename") {
                        QObject::connect(&tab.renameFlow(), &RenameFlowController::flowChanged, &window,
                                         [&tab, save] {
                                             if (tab.renameFlow().reviewSheet())
                                                 save();
                                         });
                        tab.renameFlow().startRenameFlow(library.tracks());
                    } else {
                        save();
                    }
                });
        library.scanSelectedSource(false);
    } else if (!shot.isEmpty()) {
        QTimer::singleShot(800, &window, [&, shot] { saveScreenshot(window, shot); });
    }
}
