#include "tests/App/AppTestSupport.h"

#include <chrono>
#include <thread>

#include <QApplication>
#include <QCoreApplication>

#include "tests/support/TempDir.h"

namespace VelmoraTest {

void ensureQtApplication() {
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "velmora-tests";
    static char* argv[] = {name, nullptr};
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
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace VelmoraTest
