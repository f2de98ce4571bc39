#pragma once

#include <string>

// Opens a file or folder with the program the desktop has for it; false when there is none.
bool openInDefaultProgram(const std::string& path);
// Shows the file or folder selected in the file manager (its FileManager1 D-Bus interface);
// without one, opens the folder. Blocks for at most two seconds.
bool revealInFileManager(const std::string& path);
