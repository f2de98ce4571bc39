#pragma once

namespace KestruneSupport {
class DebugLog;
class KeyValueStore;
} // namespace KestruneSupport

class Desktop;
class LibraryPreferences;
class LibraryStore;
class PlayerEngine;
class TagWritingEnvironment;

// What the tabs share, handed to each by the window, so that no tab reaches into another's view
// model for it: the library database, the debug log, the preferences (the device catalogue with the
// selected players, the grading), the settings, the desktop's programs, the tag-writing environment
// and the player. A plain struct of references: the program owns each piece for its whole life.
struct AppContext {
    LibraryStore& store;
    KestruneSupport::DebugLog& log;
    LibraryPreferences& preferences;
    KestruneSupport::KeyValueStore* settings = nullptr;
    Desktop& desktop;
    // None: the program's own, opened on first use (opening it reads the disk).
    TagWritingEnvironment* tagWriting = nullptr;
    // None until the window has one.
    PlayerEngine* player = nullptr;

    TagWritingEnvironment& tagWritingEnvironment() const;
};
