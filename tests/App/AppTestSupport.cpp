/*
 * Gives widget tests an offscreen Qt application, a timed wait that keeps the event loop turning,
 * and two geometry checks that report layout faults as text. A widget cannot be built before the
 * application exists, so ensureQtApplication comes first. The checks read the sizes a layout has
 * already given and change nothing.
 */
#include "tests/App/AppTestSupport.h"

#include <chrono>
#include <thread>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>

#include "tests/support/TempDir.h"

namespace VelmoraTest {

void ensureQtApplication() {
    if (QCoreApplication::instance())
        return;
    // QApplication refers to argc and argv for as long as it lives, so they are static rather than
    // locals.
    static int argc = 1;
    static char name[] = "velmora-tests";
    static char* argv[] = {name, nullptr};
    // Has to be set before the constructor below, where Qt loads its platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window's tag panel opens the program's data folder: never the user's in a test.
    static TempDir dataHome;
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dataHome.path().string()));
    static QApplication* app = new QApplication(argc, argv);
    QApplication::setOrganizationName("org.velmora.tests");
    QApplication::setApplicationName("velmora-tests");
    (void)app;
}

bool processEventsUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the clock, so one that already holds succeeds even with zero
    // seconds.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns once nothing is pending; this pause keeps the loop from spinning
        // while other threads work.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<std::string> widgetsPastRightEdge(const QWidget& panel) {
    std::vector<std::string> out;
    for (const QWidget* w : panel.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&panel) || w->width() == 0)
            continue;
        // A scroll area's viewport clips what it holds vertically; sideways nothing may pass.
        const QRect r(w->mapTo(&panel, QPoint(0, 0)), w->size());
        // QRect::right() is left + width - 1. In a panel 300 wide the last column is 299; 301
        // still passes and 302 is reported.
        if (r.right() > panel.width() + 1)
            out.push_back(std::string(w->metaObject()->className()) + " '" +
                          w->property("text").toString().toStdString() +
                          "' right=" + std::to_string(r.right()));
    }
    return out;
}

std::vector<std::string> clippedLabels(const QWidget& root) {
    std::vector<std::string> out;
    for (const QLabel* label : root.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&root) || label->text().isEmpty())
            continue;
        const std::string text = label->text().left(40).toStdString();
        // Sideways only: a scroll area may hold texts below its visible part.
        const QRect at(label->mapTo(&root, QPoint(0, 0)), label->size());
        if (at.left() < 0 || at.right() > root.width())
            out.push_back("'" + text + "' reaches past the edge");
        // The hint includes the margins, so they come off: with a hint of 120 and margins of 4 and
        // 4, a width of 112 passes and 111 is reported.
        const QMargins margins = label->contentsMargins();
        if (label->wordWrap()) {
            const int needed = label->heightForWidth(label->width());
            if (label->height() < needed)
                out.push_back("'" + text + "' is " + std::to_string(label->height()) + " high of " +
                              std::to_string(needed));
        } else if (label->width() < label->sizeHint().width() - margins.left() - margins.right() ||
                   label->height() < label->fontMetrics().height()) {
            out.push_back("'" + text + "' is cut to " + std::to_string(label->width()) + "x" +
                          std::to_string(label->height()));
        }
    }
    return out;
}

} // namespace VelmoraTest
