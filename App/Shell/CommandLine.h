#pragma once

#include "App/Shell/ScreenshotScript.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>

#include <optional>

// The program's options. The command line is read before any window system is reached, so that a
// wrong argument, help and the version work where there is no display.
class CommandLine {
public:
    CommandLine();

    // The exit status when the command line has been answered on the console and the program ends
    // (a wrong argument, the version); help prints and exits in here.
    std::optional<int> read(int argc, char** argv);

    // A run that saves a picture of the window and quits by itself.
    bool isScreenshotRun() const { return parser_.isSet(screenshot_); }
    // The folder to add at start-up as an absolute path; empty: none.
    QString folder() const;
    QString tab() const { return parser_.value(showTab_); }
    // The folder laid out like sysfs to read USB drives from instead of the system's.
    std::optional<QString> usbFixture() const;
    QString webService() const { return parser_.value(webService_); }
    QString webServiceCA() const { return parser_.value(webServiceCA_); }
    // What the run does once the window is up; a folder that was refused is not scanned.
    ScreenshotScript screenshotScript(bool folderRefused) const;

private:
    QCommandLineParser parser_;
    const QCommandLineOption help_;
    QCommandLineOption version_;
    QCommandLineOption addFolder_;
    QCommandLineOption scan_;
    QCommandLineOption screenshot_;
    QCommandLineOption webService_;
    QCommandLineOption webServiceCA_;
    QCommandLineOption showTab_;
    QCommandLineOption selectTrack_;
    QCommandLineOption openSheet_;
    QCommandLineOption usbFixture_;
    QCommandLineOption usbSheet_;
    QCommandLineOption addDuplicatesFolder_;
    QCommandLineOption convertInto_;
};
