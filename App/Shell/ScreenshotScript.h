#pragma once

#include <QString>

class ConverterViewModel;
class LibraryViewModel;
class MainWindow;
class NavigationModel;

// What a scripted start-up does before it saves a picture of the window and quits (the
// command line's --screenshot and its companions; scripts/screenshot drives them).
struct ScreenshotScript {
    QString picture;          // where the picture goes; none: no picture
    QString usbSheet;         // with the USB tab: audit, then open fix, format or approval
    QString duplicatesFolder; // add this folder to the Duplicates tab and scan it
    bool scan = false;        // scan the selected folder first
    QString selectTrack;      // after the scan, select the track with this file name
    QString openSheet;        // after the scan, open this library sheet (bulk-tags, rename)
    QString convertInto;      // after the scan, convert every listed track into this folder
};

// Runs the script once the window is up and its start-up sequence has passed.
void runScreenshotScript(MainWindow& window, LibraryViewModel& library, ConverterViewModel& converter,
                         NavigationModel& navigation, const ScreenshotScript& script);
