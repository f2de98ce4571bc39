#pragma once

#include <QRect>
#include <QSettings>
#include <QSize>
#include <QWidget>

// Where the main window opens: where the user left it, or else at its preferred size shrunk to fit
// the screen's free area (the panels and docks excluded) and centred on it.
namespace WindowPlacement {

// The preferred size cut down to the free area, never below `minimum` unless the area itself is
// smaller; centred in the area.
QRect fitted(const QRect& available, QSize preferred, QSize minimum);

// `placed` moved, and shrunk where it must be, to lie inside the free area; unchanged when it does.
QRect keptInside(const QRect& available, const QRect& placed);

// Puts the window where the settings say, kept inside its screen's free area (a place saved on a
// larger screen, or on one since removed), or fits it to its screen when they hold nothing usable.
// The window's minimum size is lowered where the screen is smaller than it.
void restore(QWidget& window, QSettings& settings, QSize preferred);
void save(const QWidget& window, QSettings& settings);

} // namespace WindowPlacement
