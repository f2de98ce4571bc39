/*
 * Lays out a tab as a sidebar, a dividing line and a column, edge to edge, and returns the empty
 * column for the caller to fill.
 */
#include "App/Shared/SidebarLayout.h"

#include <QHBoxLayout>

QVBoxLayout* layOutWithSidebar(QWidget* tab, QWidget* sidebar) {
    auto* row = new QHBoxLayout(tab);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(sidebar);
    row->addWidget(dividerLine(Qt::Vertical));
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    // Only the column has a stretch factor, so it takes the spare width.
    row->addLayout(column, 1);
    return column;
}

QFrame* dividerLine(Qt::Orientation orientation) {
    auto* line = new QFrame;
    line->setFrameShape(orientation == Qt::Horizontal ? QFrame::HLine : QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}
