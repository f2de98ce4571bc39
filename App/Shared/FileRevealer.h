#pragma once

#include <string>

// Opens a file or folder with the program the desktop has for it; false when there is none.
bool openInDefaultProgram(const std::string& path);
// Shows the file or folder selected in the file manager (its FileManager1 D-Bus interface);
// without one, opens the folder that holds it. Never waits: the file manager's answer is handled
// when it comes, and a failure to show it opens the folder then. False when there is no session
// bus and no program for the folder.
bool revealInFileManager(const std::string& path);
