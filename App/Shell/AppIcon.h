#pragma once

#include <QIcon>

// Velmora's own icon at every size drawn for it, for the windows' title bars and task switchers.
// It is built into the program, so a window shows it whether or not the icon theme has it installed.
QIcon appIcon();
