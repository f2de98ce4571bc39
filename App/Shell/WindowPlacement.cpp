#include "App/Shell/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace WindowPlacement {

namespace {
const char* const kGeometryKey = "mainWindowGeometry";
} // namespace

QRect fitted(const QRect& available, QSize preferred, QSize minimum) {
    const int width = std::min(std::max(preferred.width(), minimum.width()), available.width());
    const int height = std::min(std::max(preferred.height(), minimum.height()), available.height());
    QRect r(0, 0, width, height);
    r.moveCenter(available.center());
    return r;
}

QRect keptInside(const QRect& available, const QRect& placed) {
    const int width = std::min(placed.width(), available.width());
    const int height = std::min(placed.height(), available.height());
    const int x = std::clamp(placed.x(), available.left(), available.left() + available.width() - width);
    const int y = std::clamp(placed.y(), available.top(), available.top() + available.height() - height);
    return {x, y, width, height};
}

void restore(QWidget& window, QSettings& settings, QSize preferred) {
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    const QRect available =
        screen ? screen->availableGeometry() : QRect(0, 0, preferred.width(), preferred.height());
    // The frame (title bar, borders) is the window manager's; until the window is shown its size
    // is unknown, so some room is left for it.
    const QMargins frame(0, 40, 0, 0);
    const QRect inner = available.marginsRemoved(frame);
    window.setMinimumSize(window.minimumSize().boundedTo(inner.size()));
    if (window.restoreGeometry(settings.value(kGeometryKey).toByteArray())) {
        // Qt restores the saved size as it was, also past the edges of a smaller screen.
        if (!window.isMaximized() && !window.isFullScreen())
            window.setGeometry(keptInside(inner, window.geometry()));
        return;
    }
    window.setGeometry(fitted(inner, preferred, window.minimumSize()));
}

void save(const QWidget& window, QSettings& settings) {
    settings.setValue(kGeometryKey, window.saveGeometry());
}

} // namespace WindowPlacement
