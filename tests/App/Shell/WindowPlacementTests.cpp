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

TEST(WindowPlacement, APlaceIsKeptInsideTheFreeArea) {
    struct Case {
        QRect placed;
        QRect expected;
    };
    const QRect available(0, 40, 1280, 760);
    const Case cases[] = {
        // Inside: as it was.
        {{100, 100, 800, 600}, {100, 100, 800, 600}},
        // Saved on a larger screen: shrunk to the area and moved into it.
        {{200, 80, 1500, 960}, {0, 40, 1280, 760}},
        // Past the right and bottom edges: moved back, same size.
        {{900, 500, 800, 600}, {480, 200, 800, 600}},
        // On a screen to the left that is gone: moved onto this one.
        {{-1700, 100, 800, 600}, {0, 100, 800, 600}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowPlacement::keptInside(available, c.placed), c.expected) << c.placed.x();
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

// A size saved on a larger screen opens inside this smaller one.
TEST(WindowPlacement, ASizeSavedOnALargerScreenIsFittedIntoThisOne) {
    VelmoraTest::ensureQtApplication();
    VelmoraTest::TempDir dir;
    QSettings settings(QString::fromStdString((dir / "placement.conf").string()), QSettings::IniFormat);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    {
        QWidget onTheLargerScreen;
        onTheLargerScreen.setGeometry(available.x() + 30, available.y() + 60, available.width() + 700,
                                      available.height() + 300);
        WindowPlacement::save(onTheLargerScreen, settings);
    }
    QWidget later;
    later.setMinimumSize(1100, 700);
    WindowPlacement::restore(later, settings, QSize(1500, 1000));
    EXPECT_TRUE(available.contains(later.geometry()))
        << later.geometry().x() << "," << later.geometry().y() << " " << later.geometry().width() << "x"
        << later.geometry().height();
}
