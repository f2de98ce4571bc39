/*
 * Declares the program's options, parses the arguments and hands the results out as plain values.
 * read() has to run before the getters, since they ask the parser for what it found. It works on
 * the raw arguments without an application object and creates a short-lived one only to print the
 * help.
 */
#include "App/Shell/CommandLine.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <cstdio>

#include <fmt/format.h>

#include "KestruneSupport/AppIdentity.h"

namespace {

// The options Qt's own application reads from the command line (it takes them out before the window
// starts), known to the parser so that a launch with them is no wrong argument.
QList<QCommandLineOption> qtOwnOptions() {
    QList<QCommandLineOption> options;
    for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "display", "style",
                             "stylesheet", "session", "qwindowgeometry", "qwindowtitle", "qwindowicon"}) {
        // The value name makes the option take the next word: in "-platform offscreen" the second
        // word is the value and not a stray argument.
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        options << option;
    }
    for (const char* name : {"reverse", "widgetcount"}) {
        // Without a value name these are plain switches, so the word after them is left alone.
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        options << option;
    }
    return options;
}

} // namespace

// parser_ is declared before help_ in the class and so is already constructed when addHelpOption()
// is called on it here. Moving it below the options would break this.
CommandLine::CommandLine()
    : help_(parser_.addHelpOption()), version_({"v", "version"}, "Displays version information."),
      addFolder_("add-folder", "Add this music folder to the library at start-up.", "folder"),
      scan_("scan", "Scan the selected folder at start-up."),
      screenshot_("screenshot", "Save a picture of the window (after the scan) and quit.", "png"),
      webService_("web-service", "Talk to the web service at this https address.", "url"),
      webServiceCA_("web-service-ca", "Trust only this certificate authority for the web service (tests).",
                    "file"),
      showTab_("show-tab", "Open this tab at start-up (sonmira, roadmap, ...).", "tab"),
      selectTrack_("select-track", "Select the track with this file name after the scan.", "name"),
      openSheet_("open-sheet", "After the scan, open this library sheet (bulk-tags, rename).", "sheet"),
      usbFixture_("usb-fixture",
                  "Read USB drives from this folder laid out like sysfs and the udev database (tests).",
                  "dir"),
      usbSheet_("usb-sheet", "With --screenshot of the usb tab: audit, then open fix, format or approval.",
                "sheet"),
      addDuplicatesFolder_("add-duplicates-folder",
                           "Add this folder to the Duplicates tab and scan it at start-up.", "folder"),
      convertInto_("convert-into",
                   "After the scan, send every listed track to the Converter and convert into this folder.",
                   "folder") {
    // Qt's own options are single-dash words ("-platform offscreen").
    parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser_.addOption(version_);
    parser_.addOptions({addFolder_, scan_, screenshot_, webService_, webServiceCA_, showTab_, selectTrack_,
                        openSheet_, usbFixture_, usbSheet_, addDuplicatesFolder_, convertInto_});
    parser_.addOptions(qtOwnOptions());
}

// Gives 2 for arguments the parser rejects, 0 once the version is printed, and nothing when the
// program should go on to start.
std::optional<int> CommandLine::read(int argc, char** argv) {
    // The program's name stays in the list, because parse() skips the first entry.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // parse() reports a mistake through its result, where process() would print and exit by
    // itself.
    if (!parser_.parse(arguments)) {
        fmt::print(stderr, "velmora: {}\nTry \"velmora --help\" for the options.\n",
                   parser_.errorText().toStdString());
        return 2;
    }
    // Asked before help, so "--version --help" prints the version alone.
    if (parser_.isSet(version_)) {
        fmt::print("{} {}\n", KestruneSupport::kAppDisplayName, KestruneSupport::kAppVersion);
        return 0;
    }
    if (parser_.isSet(help_) || parser_.isSet(QStringLiteral("help-all"))) {
        // process() needs an application object, and it parses that object's arguments again
        // before it shows the help.
        QCoreApplication console(argc, argv);
        parser_.process(console); // prints and exits
    }
    return std::nullopt;
}

QString CommandLine::folder() const {
    // A relative path is resolved against the working directory: "Music" given in /home/me becomes
    // /home/me/Music.
    return parser_.isSet(addFolder_) ? QDir(parser_.value(addFolder_)).absolutePath() : QString();
}

std::optional<QString> CommandLine::usbFixture() const {
    // Keeps an option that was not given apart from one given with an empty value.
    return parser_.isSet(usbFixture_) ? std::optional(parser_.value(usbFixture_)) : std::nullopt;
}

ScreenshotScript CommandLine::screenshotScript(bool folderRefused) const {
    ScreenshotScript script;
    // value() is empty for an option that was not given, and the script takes an empty picture,
    // sheet or folder as none.
    script.picture = parser_.value(screenshot_);
    script.usbSheet = parser_.value(usbSheet_);
    script.duplicatesFolder = parser_.isSet(addDuplicatesFolder_)
                                  ? QDir(parser_.value(addDuplicatesFolder_)).absolutePath()
                                  : QString();
    // A refused folder cancels the scan even when --scan was given.
    script.scan = parser_.isSet(scan_) && !folderRefused;
    script.selectTrack = parser_.value(selectTrack_);
    script.openSheet = parser_.value(openSheet_);
    script.convertInto = parser_.value(convertInto_);
    return script;
}
