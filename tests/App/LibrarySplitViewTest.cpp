#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QMouseEvent>
#include <QSettings>
#include <QToolButton>
#include <QVariantAnimation>

#include "App/Inspector/InspectorView.h"
#include "App/Library/LibraryTab.h"
#include "App/Library/ResizeHandle.h"
#include "App/Library/TrackTableModel.h"
#include "App/Library/TrackTableView.h"
#include "App/Shell/MainWindow.h"
#include "tests/App/LibraryFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
using namespace VelmoraTest;

namespace {

// The library tab at the window's default size, over layout settings of its own (other test
// programs share the test application's settings file).
struct SplitView : ::testing::Test {
    void SetUp() override {
        ensureQtApplication();
        static TempDir settingsHome;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(settingsHome.path().string()));
        QSettings settings;
        for (const char* key :
             {LibraryTab::kSidebarWidthKey, LibraryTab::kInspectorWidthKey, LibraryTab::kShowInspectorKey})
            settings.remove(key);
    }
    LibraryTab& open() {
        model = f.makeReadyModel();
        tab = std::make_unique<LibraryTab>(appContextOf(*model), *model);
        tab->resize(1500, 900);
        tab->show();
        QCoreApplication::processEvents();
        return *tab;
    }
    static int stored(const char* key) { return QSettings().value(key).toInt(); }

    LibraryFixture f;
    std::unique_ptr<LibraryViewModel> model;
    std::unique_ptr<LibraryTab> tab;
};

// The pointer pressed on the handle, moved by each offset from the press in turn (screen points,
// as the user moves it) and released at the last, unless told to hold on.
void drag(ResizeHandle& handle, std::vector<QPointF> offsets, bool release = true) {
    const QPointF local(3, 100);
    const QPointF global = handle.mapToGlobal(local);
    const auto send = [&](QEvent::Type type, QPointF offset, Qt::MouseButtons buttons) {
        QMouseEvent event(type, handle.mapFromGlobal(global + offset), global + offset, Qt::LeftButton,
                          buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(&handle, &event);
    };
    send(QEvent::MouseButtonPress, {0, 0}, Qt::LeftButton);
    for (const QPointF& offset : offsets)
        send(QEvent::MouseMove, offset, Qt::LeftButton);
    if (release)
        send(QEvent::MouseButtonRelease, offsets.empty() ? QPointF() : offsets.back(), Qt::NoButton);
    QCoreApplication::processEvents();
}

} // namespace

// Each handle gives its column the width at the drag's start plus the pointer's way since the
// press, within the column's range (the inspector's handle mirrored), stores it at once, and a
// drag out and back leaves the width it started from.
TEST_F(SplitView, DraggingAHandleFollowsThePointerWithinTheColumnsRange) {
    LibraryTab& t = open();
    QWidget& sidebar = t.sidebar();
    QWidget& inspector = t.inspectorColumn();
    ASSERT_EQ(sidebar.width(), 210);
    ASSERT_EQ(inspector.width(), 300);
    struct Case {
        const char* name;
        bool inspectorHandle;
        std::vector<QPointF> moves;
        int width;
    };
    const std::vector<Case> cases = {
        {"sidebar right", false, {{20, 0}, {50, 3}}, 260},
        {"sidebar far left stops at 160", false, {{-400, 0}}, 160},
        {"sidebar far right stops at 340", false, {{400, 0}}, 340},
        {"sidebar out and back", false, {{-60, 0}, {90, 0}, {0, 0}}, 340},
        {"inspector left widens it", true, {{-40, 0}}, 340},
        {"inspector far right stops at 240", true, {{500, 0}}, 240},
        {"inspector far left stops at 520", true, {{-500, 0}}, 520},
        {"inspector out and back", true, {{150, 0}, {-30, 0}, {0, 0}}, 520},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResizeHandle& handle = c.inspectorHandle ? t.inspectorHandle() : t.sidebarHandle();
        QWidget& column = c.inspectorHandle ? inspector : sidebar;
        drag(handle, c.moves);
        EXPECT_EQ(column.width(), c.width);
        EXPECT_EQ(stored(c.inspectorHandle ? LibraryTab::kInspectorWidthKey : LibraryTab::kSidebarWidthKey),
                  c.width);
        EXPECT_FALSE(handle.dragStart());
        // The centre takes what the side columns leave.
        EXPECT_EQ(sidebar.width() + t.centreColumn().width() + inspector.width() + 2 * ResizeHandle::kWidth,
                  t.width());
    }
}

// A press that moves less than ten points is no drag: nothing changes and no drag begins. Past
// ten points the whole way since the press counts.
TEST_F(SplitView, APressThatMovesLessThanTenPointsChangesNothing) {
    LibraryTab& t = open();
    drag(t.sidebarHandle(), {{4, 0}, {9, 0}, {6, 7}}, false);
    EXPECT_EQ(t.sidebar().width(), 210);
    EXPECT_FALSE(t.sidebarHandle().dragStart());
    EXPECT_FALSE(QSettings().contains(LibraryTab::kSidebarWidthKey));
    drag(t.sidebarHandle(), {{4, 0}, {12, 0}}, false);
    EXPECT_EQ(t.sidebar().width(), 222);
    EXPECT_EQ(t.sidebarHandle().dragStart(), 210);
    drag(t.sidebarHandle(), {}, true);
    EXPECT_FALSE(t.sidebarHandle().dragStart());
}

// Widths stored outside the ranges (written by hand) are used as they are until the next drag of
// their handle, which clamps from there.
TEST_F(SplitView, StoredWidthsAreUsedAsTheyAreUntilTheNextDrag) {
    {
        QSettings settings;
        settings.setValue(LibraryTab::kSidebarWidthKey, 120);
        settings.setValue(LibraryTab::kInspectorWidthKey, 600);
    }
    LibraryTab& t = open();
    EXPECT_EQ(t.sidebar().width(), 120);
    EXPECT_EQ(t.inspectorColumn().width(), 600);
    drag(t.sidebarHandle(), {{15, 0}});
    EXPECT_EQ(t.sidebar().width(), 160);
    EXPECT_EQ(t.inspectorColumn().width(), 600);
    drag(t.inspectorHandle(), {{-10, 0}});
    EXPECT_EQ(t.inspectorColumn().width(), 520);
}

// The inspector button slides the inspector out to the window's edge (its handle goes at once) and
// back in; the centre column takes its room meanwhile, the width is kept, and the status bar runs
// below all the columns throughout.
TEST_F(SplitView, TheInspectorSlidesOutAndBackIn) {
    LibraryTab& t = open();
    QWidget& column = t.inspectorColumn();
    QWidget& content = t.inspector();
    const int centre = t.centreColumn().width();
    const auto statusBarSpans = [&] {
        const QRect bar(t.statusBar().mapTo(&t, QPoint(0, 0)), t.statusBar().size());
        return bar.width() == t.width() && bar.top() >= t.centreColumn().geometry().bottom();
    };

    // Half way through the slide, held there.
    auto* slide = t.findChild<QVariantAnimation*>("inspectorSlide");
    ASSERT_NE(slide, nullptr);
    const auto halfWay = [&] {
        ASSERT_EQ(slide->state(), QAbstractAnimation::Running);
        EXPECT_EQ(slide->duration(), 200);
        slide->pause();
        slide->setCurrentTime(100);
        QCoreApplication::processEvents();
        EXPECT_GT(column.width(), 100);
        EXPECT_LT(column.width(), 200);
        slide->resume();
    };

    t.inspectorButton().click();
    EXPECT_FALSE(t.inspectorHandle().isVisible());
    EXPECT_FALSE(QSettings().value(LibraryTab::kShowInspectorKey).toBool());
    halfWay();
    EXPECT_EQ(content.width(), 300) << "the inspector keeps its width as it leaves";
    EXPECT_EQ(content.x(), 0);
    EXPECT_TRUE(statusBarSpans());
    ASSERT_TRUE(processEventsUntil([&] { return !column.isVisible(); }, 2));
    EXPECT_EQ(t.centreColumn().width(), centre + 300 + ResizeHandle::kWidth);
    EXPECT_EQ(QSettings().value(LibraryTab::kInspectorWidthKey, 300).toInt(), 300);
    EXPECT_TRUE(statusBarSpans());

    t.inspectorButton().click();
    EXPECT_TRUE(t.inspectorHandle().isVisible());
    halfWay();
    ASSERT_TRUE(processEventsUntil([&] { return column.width() == 300; }, 2));
    EXPECT_EQ(t.centreColumn().width(), centre);
    EXPECT_TRUE(QSettings().value(LibraryTab::kShowInspectorKey).toBool());
    EXPECT_TRUE(statusBarSpans());
}

// At the window's default size and its own narrowest, with a track of long names selected, the
// inspector's texts, badges and chart stay inside its column, and the Track column keeps at least
// its default width.
TEST_F(SplitView, TheInspectorFitsItsColumnAndTheTrackColumnKeepsItsWidth) {
    LibraryTab& t = open();
    const auto folder = f.folder("music");
    AudioSpec audioSpec;
    audioSpec.seconds = 3;
    audioSpec.outputArgs = "-c:a flac";
    Track track = makeTrack(
        KestruneSupport::UUID::random(),
        makeAudio(folder / "An Extremely Long File Name Of A Club Mix Remastered 2024.flac", audioSpec)
            .string());
    giveLongNames(track);
    model->setTracks({track});
    model->setSelectedTrackID(track.id);
    for (const QSize size : {QSize(1500, 1000), QSize(1280, 800)}) {
        SCOPED_TRACE(size.width());
        t.resize(size);
        // The inspector slides in and lays itself out over a few event-loop turns, and lays itself
        // out again when the file's tags and artwork arrive; a busy machine spreads that over
        // seconds. What is checked is where it comes to rest: the checks hold for 0.3 s running.
        QElapsedTimer held;
        held.start();
        processEventsUntil(
            [&] {
                if (!widgetsPastRightEdge(t.inspectorColumn()).empty() ||
                    !clippedLabels(t.inspectorColumn()).empty() ||
                    t.table().tree().header()->sectionSize(TrackTableModel::name) < 300)
                    held.restart();
                return held.elapsed() >= 300;
            },
            10);
        EXPECT_EQ(widgetsPastRightEdge(t.inspectorColumn()), std::vector<std::string>{});
        EXPECT_EQ(clippedLabels(t.inspectorColumn()), std::vector<std::string>{});
        EXPECT_GE(t.table().tree().header()->sectionSize(TrackTableModel::name), 300);
    }
}
