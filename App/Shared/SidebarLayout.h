#pragma once

#include <QFrame>
#include <QVBoxLayout>
#include <QWidget>

// The layout of a tab with a fixed sidebar: the sidebar, a dividing line and a column for the
// rest, whose layout is returned for the caller to fill.
QVBoxLayout* layOutWithSidebar(QWidget* tab, QWidget* sidebar);

// A sunken line across (Qt::Horizontal) or down (Qt::Vertical).
QFrame* dividerLine(Qt::Orientation orientation);
