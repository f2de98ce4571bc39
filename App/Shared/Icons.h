#pragma once

#include <QColor>
#include <QIcon>

// The one mapping from the interface's symbol names onto icons: the desktop's icon theme when
// it has a match, else a glyph drawn in the given colour.
namespace Icons {
QIcon symbol(const char* name, const QColor& color = QColor());
}
