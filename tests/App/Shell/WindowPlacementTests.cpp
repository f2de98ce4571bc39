#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QWidget>

#include "App/Shell/WindowPlacement.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/TempDir.h"

TEST(WindowPlacement, FitsThePreferredSizeIntoTheFreeArea) {
    struct Case {
        QRect available;
        QRect expected;
    };
    const QSize preferred(1500, 1000);
    const QSize minimum(1100, 700);
    const Case cases[] = {
        // A large screen takes the preferred size, centred.
        {{0, 0, 2560, 1440}, {530, 220, 1500, 1000}},
        // A 1000-pixel screen less its panel: the window's bottom edge stays on the screen.
        {{0, 32, 1920, 968}, {210, 32, 1500, 968}},
        // A screen smaller than the minimum: the screen wins.
        {{0, 0, 1024, 600}, {0, 0, 1024, 600}},
        // A second screen to the right.
        {{1920, 0, 1280, 800}, {1920, 0, 1280, 800}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowPlacement::fitted(c.available, preferred, minimum), c.expected)
            << c.available.width();
}

TEST(WindowPlacement, FirstLaunchFitsTheScreenAndALaterOneReturnsWhereTheUserLeftIt) {
    VelmoraTest::ensureQtApplication();
    VelmoraTest::TempDir dir;
    QSettings settings(QString::fromStdString((dir / "placement.conf").string()), QSettings::IniFormat);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();

    QWidget first;
    first.setMinimumSize(1100, 700);
    WindowPlacement::restore(first, settings, QSize(1500, 1000));
    EXPECT_TRUE(available.contains(first.geometry()))
        << first.geometry().width() << "x" << first.geometry().height();
    EXPECT_LE(first.minimumHeight(), available.height());

    // The user makes it smaller and moves it.
    first.setMinimumSize(300, 200);
    first.setGeometry(available.x() + 10, available.y() + 50, 400, 300);
    WindowPlacement::save(first, settings);
    QWidget later;
    WindowPlacement::restore(later, settings, QSize(1500, 1000));
    EXPECT_EQ(later.geometry().size(), QSize(400, 300));
    EXPECT_EQ(later.geometry().topLeft(), first.geometry().topLeft());
}
