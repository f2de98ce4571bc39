#include "App/Player/GlobalPlayerBar.h"
#include "App/Player/PlayerFormat.h"
#include "App/Player/PlayerView.h"
#include "App/Player/ScrollWheelHandler.h"
#include "App/Player/WaveformRenderer.h"
#include "App/Player/WaveformView.h"
#include "KestruneCore/Services/Analysis/WaveformCache.h"
#include "tests/App/LibraryFixture.h"
#include "tests/App/Player/PlayerTestSupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QToolTip>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QSettings>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <clocale>
#include <cmath>

using namespace VelmoraTest;
using namespace std::chrono_literals;

namespace {

// Number texts must not follow the process locale: run them under one with a decimal comma.
class GermanLocale {
public:
    GermanLocale() {
        ensurePlayerApplication();
        previous_ = std::setlocale(LC_ALL, nullptr);
        available_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    ~GermanLocale() {
        std::setlocale(LC_ALL, previous_.c_str());
        QLocale::setDefault(QLocale::c());
    }
    bool available() const { return available_; }

private:
    std::string previous_;
    bool available_ = false;
};

} // namespace

TEST(PlayerFormat, TimesZoomsAndTemposAreLocaleFree) {
    GermanLocale german;
    if (!german.available())
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed";
    const struct {
        double seconds;
        const char* text;
    } times[] = {{0, "0:00"},    {0.49, "0:00"}, {0.5, "0:01"},      {59.4, "0:59"},
                 {59.5, "1:00"}, {61, "1:01"},   {185.4, "3:05"},    {3725, "62:05"},
                 {75.4, "1:15"}, {-3, "0:00"},   {INFINITY, "0:00"}, {NAN, "0:00"}};
    for (const auto& c : times)
        EXPECT_EQ(PlayerFormat::time(c.seconds), QString::fromUtf8(c.text)) << c.seconds;
    EXPECT_EQ(PlayerFormat::bpm(128), QStringLiteral("128.0"));
    EXPECT_EQ(PlayerFormat::bpm(123.456), QStringLiteral("123.5"));
    EXPECT_EQ(PlayerFormat::zoom(1.03), QStringLiteral("1\u00d7"));
    EXPECT_EQ(PlayerFormat::zoom(1.6), QStringLiteral("2\u00d7"));
}

TEST(WaveformRenderer, ColumnsAndSmoothing) {
    std::vector<KestruneCore::WaveformData::Point> points(100);
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = {static_cast<float>(i) / 100, 0.5f, 0.0f, static_cast<float>(i % 10) / 10};
    EXPECT_EQ(WaveformRenderer::columns(points, 10, 0.6, 0, 10).peak.size(), 1u);
    EXPECT_EQ(WaveformRenderer::columns(points, 10, 500.7, 0, 10).peak.size(), 500u);
    EXPECT_TRUE(WaveformRenderer::columns({}, 10, 500, 0, 10).peak.empty());
    EXPECT_TRUE(WaveformRenderer::columns(points, 0, 500, 0, 10).peak.empty());
    EXPECT_TRUE(WaveformRenderer::columns(points, 10, 0, 0, 10).peak.empty());
    EXPECT_TRUE(WaveformRenderer::columns(points, 10, 500, 0, 0).peak.empty());
    // Ten columns over 100 points: each the mean of ten lows and the largest of ten peaks
    // (before smoothing, which leaves a straight line as it is in the middle).
    const auto c = WaveformRenderer::columns(points, 10, 10, 0, 10);
    EXPECT_FLOAT_EQ(c.peak[3], 0.9f);
    EXPECT_NEAR(c.low[5], 0.545f, 1e-5);

    const std::vector<float> five{1, 2, 3, 4, 5};
    EXPECT_EQ(WaveformRenderer::smoothColumns(five), five);
    const auto smooth = WaveformRenderer::smoothColumns({6, 0, 0, 0, 0, 0, 12});
    EXPECT_FLOAT_EQ(smooth[0], 2.0f); // mean of 3
    EXPECT_FLOAT_EQ(smooth[1], 1.5f); // mean of 4
    EXPECT_FLOAT_EQ(smooth[3], 0.0f); // mean of 5
    EXPECT_FLOAT_EQ(smooth[6], 4.0f); // mean of 3 at the end

    const QColor red = WaveformRenderer::spectrumRGB(1, 0, 0);
    EXPECT_EQ(red, QColor::fromRgbF(1, 0, 0));
    EXPECT_EQ(WaveformRenderer::styleFromString(QStringLiteral("stacked")), WaveformStyle::stacked);
    EXPECT_EQ(WaveformRenderer::styleFromString(QStringLiteral("bogus")), WaveformStyle::spectrum);
}

TEST(WaveformRenderer, BeatLinesAndTempoGrid) {
    std::vector<double> beats;
    for (int i = 0; i < 120; ++i)
        beats.push_back(i * 0.5);
    // 5 points a beat: every 4th beat, each a downbeat.
    const auto lines = WaveformRenderer::beatLines(beats, 600, 0, 60);
    ASSERT_EQ(lines.size(), 30u);
    for (const auto& l : lines)
        EXPECT_TRUE(l.downbeat);
    EXPECT_DOUBLE_EQ(lines[1].x, 20);
    // 10 points a beat: all; under 2: every 16th.
    EXPECT_EQ(WaveformRenderer::beatLines(beats, 1200, 0, 60).size(), 120u);
    EXPECT_EQ(WaveformRenderer::beatLines(beats, 200, 0, 60).size(), 8u);
    EXPECT_TRUE(WaveformRenderer::beatLines({1.0}, 600, 0, 60).empty());
    EXPECT_TRUE(WaveformRenderer::beatLines({1.0, 1.0, 1.0}, 600, 0, 60).empty());

    // 120 BPM from 1.0 s, window from 10.2 s: first line 10.5 s (index 19), next bar line 11.0 s, bar 6.
    const auto grid = WaveformRenderer::gridLines(1000, 10.2, 2, 120, 1.0);
    ASSERT_GE(grid.size(), 2u);
    EXPECT_EQ(grid[0].index, 19);
    EXPECT_FALSE(grid[0].barLine);
    EXPECT_NEAR(grid[0].x, 150, 1e-9);
    EXPECT_EQ(grid[1].index, 20);
    EXPECT_TRUE(grid[1].barLine);
    EXPECT_EQ(grid[1].index / 4 + 1, 6);
    // A negative beat one starts the grid at 0; the grid stops at 4097 lines.
    EXPECT_EQ(WaveformRenderer::gridLines(1000, 0, 2, 120, -3)[0].x, 0);
    EXPECT_EQ(WaveformRenderer::gridLines(1e7, 0, 100000, 600, 0).size(), 4097u);
    EXPECT_TRUE(WaveformRenderer::gridLines(1000, 0, 10, 0, 0).empty());
}

// A 38-minute mix at 128 BPM seen whole on a wide strip: lines a few pixels apart would cover the
// waveform, so there are none; zooming in brings back every 16th beat, then bars, then beats, and
// no two lines ever stand closer than a few pixels, detected or from the tempo grid.
TEST(WaveformRenderer, ALongMixSeenWholeHasNoBeatLinesAndTheyReturnAsTheZoomSpreadsThem) {
    const double duration = 38 * 60, interval = 60.0 / 128, width = 1400;
    std::vector<double> beats;
    for (double t = 0.2; t < duration; t += interval)
        beats.push_back(t);
    auto closest = [](const auto& lines) {
        double gap = 1e9;
        for (std::size_t i = 1; i < lines.size(); ++i)
            gap = std::min(gap, lines[i].x - lines[i - 1].x);
        return gap;
    };
    EXPECT_TRUE(WaveformRenderer::beatLines(beats, width, 0, duration).empty());
    EXPECT_TRUE(WaveformRenderer::gridLines(width, 0, duration, 128, 0.2).empty());
    const struct {
        double zoom;
        std::size_t stride; // 0: no lines
        bool gridBarsOnly;
        bool gridEmpty;
    } cases[] = {{1, 0, false, true}, {2, 16, false, true}, {4, 16, false, true},
                 {8, 4, true, false}, {16, 4, true, false}, {40, 1, false, false}};
    for (const auto& c : cases) {
        const double visible = duration / c.zoom, start = duration / 3;
        const auto lines = WaveformRenderer::beatLines(beats, width, start, visible);
        if (c.stride == 0) {
            EXPECT_TRUE(lines.empty()) << c.zoom;
        } else {
            ASSERT_GE(lines.size(), 2u) << c.zoom;
            EXPECT_NEAR(lines[1].x - lines[0].x, width * interval * c.stride / visible, 1e-6) << c.zoom;
            EXPECT_GE(closest(lines), 7) << c.zoom;
        }
        const auto grid = WaveformRenderer::gridLines(width, start, visible, 128, 0.2);
        EXPECT_EQ(grid.empty(), c.gridEmpty) << c.zoom;
        if (!grid.empty()) {
            EXPECT_GE(closest(grid), 7) << c.zoom;
        }
        EXPECT_EQ(!grid.empty() &&
                      std::all_of(grid.begin(), grid.end(), [](const auto& g) { return g.barLine; }),
                  c.gridBarsOnly)
            << c.zoom;
    }
}

class WaveformViewTest : public testing::Test {
protected:
    // Before the fixture's widget is made.
    static void SetUpTestSuite() { ensurePlayerApplication(); }
    void SetUp() override {
        QSettings().remove(WaveformView::kStyleKey);
        view.resize(500, 130);
        view.setDurationSeconds(200);
    }
    WaveformView view;
};

TEST_F(WaveformViewTest, WindowFollowsPlaybackOnlyWhenZoomed) {
    view.setDurationSeconds(100);
    view.setZoom(8);
    view.setPlaying(true);
    view.setPlayheadSeconds(10);
    EXPECT_DOUBLE_EQ(view.visibleSeconds(), 12.5);
    EXPECT_DOUBLE_EQ(view.computedScrollSeconds(), 6.25);
    view.setZoom(1.04);
    EXPECT_DOUBLE_EQ(view.computedScrollSeconds(), 0);
    view.setDurationSeconds(0);
    EXPECT_DOUBLE_EQ(view.visibleSeconds(), 0);
    EXPECT_DOUBLE_EQ(view.computedScrollSeconds(), 0);
}

TEST_F(WaveformViewTest, ClickSeeksAndDragPans) {
    view.setZoom(2);
    double sought = -1;
    QObject::connect(&view, &WaveformView::seekRequested, [&](double s) { sought = s; });
    // Pan to a window starting at 40 s: 40 s of 100 visible is 200 points to the left.
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(400, 60));
    QTest::mouseMove(&view, QPoint(200, 60));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(200, 60));
    EXPECT_DOUBLE_EQ(view.scrollSeconds(), 40);
    EXPECT_EQ(sought, -1); // a long drag does not seek
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(250, 60));
    EXPECT_DOUBLE_EQ(sought, 90);
    // Zoom 1: dragging cannot move the window.
    view.setZoom(1);
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(100, 60));
    QTest::mouseMove(&view, QPoint(300, 60));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(300, 60));
    EXPECT_DOUBLE_EQ(view.computedScrollSeconds(), 0);
}

TEST_F(WaveformViewTest, WheelZoomsAndPans) {
    const struct {
        const char* name;
        double startZoom;
        ScrollWheelDeltas deltas;
        double zoom;
        double scroll;
    } cases[] = {
        {"mouse wheel", 1, {0, 2, false, false}, 1.2, 0},
        {"Ctrl on a touchpad", 4, {0, 10, true, true}, 4 * std::pow(1.2, 0.8), 0},
        {"Ctrl with a mouse", 1, {0, 1, true, false}, std::pow(1.2, 0.5), 0},
        {"never beyond 40", 39, {0, 50, false, false}, 40, 0},
        {"never below 1", 1.5, {0, -50, false, false}, 1, 0},
        // Touchpad pans: by dy unless |dx| > 0.5; positive deltas move towards the start.
        {"pan by dy", 4, {0.4, -3, false, true}, 4, 50.0 / 500 * 3 * 1.5},
        {"pan by dx", 4, {-0.6, 3, false, true}, 4, 50.0 / 500 * 0.6 * 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaveformView v;
        v.resize(500, 130);
        v.setDurationSeconds(200);
        v.setZoom(c.startZoom);
        v.handleScrollWheel(c.deltas);
        EXPECT_NEAR(v.zoom(), c.zoom, 1e-12);
        EXPECT_NEAR(v.scrollSeconds(), c.scroll, 1e-12);
    }
    // A real wheel event reaches the view's own handler and goes no further.
    QWheelEvent wheel(QPointF(100, 50), view.mapToGlobal(QPointF(100, 50)), QPoint(), QPoint(0, 240),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &wheel);
    EXPECT_TRUE(wheel.isAccepted());
    EXPECT_NEAR(view.zoom(), 1.2, 1e-12);
}

TEST_F(WaveformViewTest, PinchGoesOnFromTheZoomInForce) {
    view.handlePinch(50, true);
    EXPECT_EQ(view.zoom(), 40);
    view.setZoom(2);
    view.handlePinch(1.02, false); // 2.04: a change of 0.04 is ignored
    EXPECT_EQ(view.zoom(), 2);
    view.handlePinch(1.5, true);
    EXPECT_EQ(view.zoom(), 3);
    view.handleScrollWheel({0, 2, false, false});
    view.handlePinch(2, true);
    EXPECT_NEAR(view.zoom(), 7.2, 1e-12);
}

TEST_F(WaveformViewTest, BeatOneMarkerDragsWithinTheTrack) {
    view.setBeatOneSeconds(100);
    double beatOne = -1;
    QObject::connect(&view, &WaveformView::beatOneChanged, [&](double s) { beatOne = s; });
    // The handle is at the top of the line; below it a click seeks.
    double seeked = -1;
    QObject::connect(&view, &WaveformView::seekRequested, [&](double s) { seeked = s; });
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(250, 60));
    EXPECT_DOUBLE_EQ(seeked, 100);
    EXPECT_EQ(beatOne, -1);
    QHelpEvent onLine(QEvent::ToolTip, QPoint(250, 60), view.mapToGlobal(QPoint(250, 60)));
    QApplication::sendEvent(&view, &onLine);
    EXPECT_FALSE(QToolTip::isVisible());
    QHelpEvent onHandle(QEvent::ToolTip, QPoint(250, 4), view.mapToGlobal(QPoint(250, 4)));
    QApplication::sendEvent(&view, &onHandle);
    EXPECT_EQ(QToolTip::text(),
              QString::fromUtf8("Beat 1 \u2014 drag onto the first kick. Zoom in for precision."));

    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(250, 4));
    QTest::mouseMove(&view, QPoint(499, 60));
    EXPECT_NEAR(beatOne, 199.6, 1e-9);
    QTest::mouseMove(&view, QPoint(800, 60));
    EXPECT_EQ(beatOne, 200);
    QTest::mouseMove(&view, QPoint(-50, 60));
    EXPECT_EQ(beatOne, 0);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(-50, 60));
}

TEST_F(WaveformViewTest, StyleSwitchPersistsAndUnknownStylesDrawAsSpectrum) {
    QSettings().setValue(WaveformView::kStyleKey, QStringLiteral("bogus"));
    EXPECT_EQ(view.style(), WaveformStyle::spectrum);
    auto buttons = view.findChildren<QToolButton*>();
    ASSERT_EQ(buttons.size(), 2);
    buttons[1]->click();
    EXPECT_EQ(QSettings().value(WaveformView::kStyleKey).toString(), QStringLiteral("stacked"));
    EXPECT_EQ(view.style(), WaveformStyle::stacked);
    // Both styles draw something for a loud waveform.
    KestruneCore::WaveformData data;
    data.points.assign(1000, {0.5f, 0.5f, 0.5f, 1.0f});
    view.setData(data);
    for (auto* b : buttons) {
        b->click();
        QImage image = view.grab().toImage();
        EXPECT_NE(image.pixelColor(250, 65), QColor::fromRgbF(0.03f, 0.03f, 0.045f));
    }
}

TEST(PlayerView, TapTempo) {
    TestPlayer player;
    PlayerView view(*player.engine);
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    auto at = [&](double s) {
        return t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(s));
    };
    view.tapTempo(at(0));
    EXPECT_FALSE(view.tappedBPM());
    view.tapTempo(at(0.5));
    view.tapTempo(at(1.0));
    ASSERT_TRUE(view.tappedBPM());
    EXPECT_DOUBLE_EQ(*view.tappedBPM(), 120);
    EXPECT_EQ(view.tapButton().text(), QStringLiteral("TAP 120.0"));
    EXPECT_EQ(player.engine->metronomeBPM(), 120);
    EXPECT_FALSE(player.engine->core().metronomeUsesDetectedBeats());

    PlayerView second(*player.engine);
    second.tapTempo(at(10));
    second.tapTempo(at(13)); // exactly 3 s: the first is dropped
    EXPECT_FALSE(second.tappedBPM());
    second.tapTempo(at(13.2)); // 0.2 s: too fast
    EXPECT_FALSE(second.tappedBPM());
    second.tapTempo(at(13.45)); // mean of 0.225 s
    EXPECT_NEAR(*second.tappedBPM(), 60 / 0.225, 1e-9);

    PlayerView third(*player.engine);
    third.tapTempo(at(20));
    third.tapTempo(at(21));
    EXPECT_DOUBLE_EQ(*third.tappedBPM(), 60);
    third.tapTempo(at(22));
    EXPECT_DOUBLE_EQ(*third.tappedBPM(), 60);
    third.tapTempo(at(23.5));
    EXPECT_DOUBLE_EQ(*third.tappedBPM(), 48);
}

// The figure under the tempo says whether the analysis measured it, the user tapped it or it is
// only the metronome's default; a tapped tempo stays with the track it was tapped on.
TEST(PlayerView, TheTempoCaptionNamesItsSourceAndATapBelongsToItsTrack) {
    TestPlayer player;
    PlayerView view(*player.engine);
    ASSERT_TRUE(player.load(silentFile(5)));
    EXPECT_EQ(view.bpmCaption().text(), "Default BPM (not detected)");

    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    view.tapTempo(t0);
    view.tapTempo(t0 + 500ms);
    ASSERT_TRUE(view.tappedBPM());
    EXPECT_EQ(view.bpmCaption().text(), "Tapped BPM");
    EXPECT_EQ(view.tapButton().text(), "TAP 120.0");

    ASSERT_TRUE(player.load(silentFile(6), [](KestruneCore::Track& t) { t.bpm = 100; }));
    EXPECT_FALSE(view.tappedBPM());
    EXPECT_EQ(view.tapButton().text(), "TAP");
    EXPECT_EQ(view.bpmCaption().text(), "Detected BPM");
    EXPECT_EQ(player.engine->metronomeBPM(), 100);
    // A single tap on the new track finds no interval with the old track's taps.
    view.tapTempo(t0 + 1s);
    EXPECT_FALSE(view.tappedBPM());

    // Analysed and found to hold no steady beat: the metronome's default is named as such and no
    // grid is drawn at it, until a tempo is tapped.
    ASSERT_TRUE(player.load(silentFile(7), [](KestruneCore::Track& t) {
        t.tempoStability = KestruneCore::TempoStability::beatless;
    }));
    EXPECT_EQ(view.bpmCaption().text(), "Default BPM (no steady beat)");
    EXPECT_FALSE(view.waveformView().bpm());
    view.tapTempo(t0 + 10s);
    view.tapTempo(t0 + 10500ms);
    ASSERT_TRUE(view.tappedBPM());
    EXPECT_EQ(view.waveformView().bpm(), 120.0);
}

TEST(PlayerView, ZoomStepsAndTheirTexts) {
    TestPlayer player;
    PlayerView view(*player.engine);
    EXPECT_FALSE(view.zoomOutButton().isEnabled());
    EXPECT_FALSE(view.resetZoomButton().isEnabled());
    const char* in[] = {"2", "3", "4", "7", "10", "17", "27", "40"};
    for (const char* text : in) {
        view.zoomIn();
        EXPECT_EQ(view.zoomLabel().text(), QString::fromUtf8(text) + QStringLiteral("\u00d7"));
    }
    EXPECT_EQ(view.zoom(), 40);
    EXPECT_FALSE(view.zoomInButton().isEnabled());
    const double out[] = {
        25, 15.625, 9.765625, 6.103515625, 3.814697265625, 2.384185791015625, 1.4901161193847656, 1};
    for (double z : out) {
        view.zoomOut();
        EXPECT_DOUBLE_EQ(view.zoom(), z);
    }
    // A zoom of 1.03 from the waveform: "1×", zoom-out still enabled, reset not.
    view.waveformView().handleScrollWheel({0, 2 * std::log(1.03) / std::log(1.2), false, false});
    EXPECT_NEAR(view.zoom(), 1.03, 1e-12);
    EXPECT_EQ(view.zoomLabel().text(), QStringLiteral("1\u00d7"));
    EXPECT_TRUE(view.zoomOutButton().isEnabled());
    EXPECT_FALSE(view.resetZoomButton().isEnabled());
    view.zoomOut();
    EXPECT_EQ(view.zoom(), 1);
}

TEST(PlayerView, LoadsTheWaveformAndSpaceOnlyOutsideTextFields) {
    TestPlayer player;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit;
    auto* view = new PlayerView(*player.engine);
    layout->addWidget(field);
    layout->addWidget(view);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(view->titleLabel().text(), QStringLiteral("No track loaded"));
    EXPECT_EQ(view->timeLabel().text(), QStringLiteral("0:00 / 0:00"));
    EXPECT_FALSE(view->playButton().isEnabled());
    // Space with nothing loaded does nothing.
    QTest::keyClick(&window, Qt::Key_Space);
    EXPECT_FALSE(player.engine->isPlaying());

    ASSERT_TRUE(player.load(silentFile(5), [](KestruneCore::Track& t) { t.tags.title = "Loaded"; }));
    EXPECT_FALSE(player.engine->isPlaying());
    ASSERT_TRUE(waitUntil([&] { return view->waveform().has_value(); }));
    // 220500 frames at 110 a point.
    EXPECT_EQ(view->waveform()->points.size(), 2004u);
    EXPECT_EQ(view->timeLabel().text(), QStringLiteral("0:00 / 0:05"));

    field->setFocus();
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }, 2));
    QTest::keyClick(field, Qt::Key_Space);
    EXPECT_FALSE(player.engine->isPlaying());
    EXPECT_EQ(field->text(), QStringLiteral(" "));
    view->playButton().setFocus();
    QTest::keyClick(&window, Qt::Key_Space);
    EXPECT_TRUE(player.engine->isPlaying());
    QTest::keyClick(&window, Qt::Key_Space);
    EXPECT_FALSE(player.engine->isPlaying());
    QTest::keyClick(&window, Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(view->zoom(), 1.6);
    QTest::keyClick(&window, Qt::Key_0, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(view->zoom(), 1);
}

TEST(GlobalPlayerBar, FollowsThePlayerAndSeeksOnceOnRelease) {
    TestPlayer player;
    GlobalPlayerBar bar(*player.engine);
    bar.resize(800, 50);
    EXPECT_TRUE(bar.isHidden());
    ASSERT_TRUE(player.load(silentFile(5)));
    EXPECT_FALSE(bar.isHidden());
    EXPECT_EQ(bar.timeLabel().text(), QStringLiteral("0:00 / 0:05"));
    player.engine->seek(3);
    EXPECT_EQ(bar.timeLabel().text(), QStringLiteral("0:03 / 0:05"));
    // Scrubbing shows the dragged value and seeks on release only.
    bar.slider().setSliderDown(true);
    emit bar.slider().sliderPressed();
    bar.slider().setSliderPosition(1000);
    emit bar.slider().sliderMoved(1000);
    EXPECT_TRUE(bar.isScrubbing());
    EXPECT_EQ(bar.timeLabel().text(), QStringLiteral("0:01 / 0:05"));
    EXPECT_EQ(player.engine->playheadSeconds(), 3);
    bar.slider().setSliderDown(false);
    emit bar.slider().sliderReleased();
    EXPECT_EQ(player.engine->playheadSeconds(), 1);
    bar.stopButton().click();
    EXPECT_EQ(bar.timeLabel().text(), QStringLiteral("0:00 / 0:05"));
    EXPECT_FALSE(bar.isHidden());
    player.engine->unload();
    EXPECT_TRUE(waitUntil([&] { return bar.isHidden(); }, 2));
}

// The bar rises from below the window's edge when a track loads and sinks back when the player
// lets go of it: its contents keep their height and are cut at the bottom while it moves, and the
// view above it keeps its top edge and its rows throughout.
TEST(GlobalPlayerBar, SlidesInFromTheBottomAndOutWithoutMovingTheViewAbove) {
    TestPlayer player;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* above = new QWidget;
    layout->addWidget(above, 1);
    auto* bar = new GlobalPlayerBar(*player.engine);
    layout->addWidget(bar);
    window.resize(800, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(bar->isHidden());
    EXPECT_EQ(above->height(), 400);

    ASSERT_TRUE(player.load(silentFile(5)));
    EXPECT_FALSE(bar->isHidden());
    std::vector<int> heights;
    ASSERT_TRUE(waitUntil(
        [&] {
            heights.push_back(bar->height());
            EXPECT_EQ(above->y(), 0);
            EXPECT_EQ(bar->content().y(), 0);
            EXPECT_EQ(bar->content().height(), bar->content().sizeHint().height());
            return bar->revealed() == 1 && bar->height() == bar->content().height();
        },
        2));
    const int full = bar->content().height();
    ASSERT_GT(full, 20);
    EXPECT_TRUE(std::is_sorted(heights.begin(), heights.end()));
    // It moved: some frames showed only part of it.
    EXPECT_TRUE(std::any_of(heights.begin(), heights.end(), [&](int h) { return h > 0 && h < full; }));
    QApplication::processEvents();
    EXPECT_EQ(above->height(), 400 - full);
    EXPECT_EQ(bar->y(), 400 - full);

    // Unloaded, it sinks back out of sight and is gone at the end.
    player.engine->unload();
    EXPECT_FALSE(bar->isHidden());
    heights.clear();
    ASSERT_TRUE(waitUntil(
        [&] {
            heights.push_back(bar->height());
            EXPECT_EQ(above->y(), 0);
            return bar->isHidden();
        },
        2));
    EXPECT_TRUE(std::is_sorted(heights.rbegin(), heights.rend()));
    EXPECT_TRUE(std::any_of(heights.begin(), heights.end(), [&](int h) { return h > 0 && h < full; }));
    QApplication::processEvents();
    EXPECT_EQ(above->height(), 400);
}

TEST(PlayerEngine, LoadsOffTheWindowThreadAndPlaysWhenAskedMeanwhile) {
    TestPlayer player;
    KestruneCore::Track t;
    t.fingerprint.absolutePath = silentFile(5).string();
    player.engine->load(t);
    player.engine->play(); // the duplicate finder's rows load and play at once
    ASSERT_TRUE(waitUntil([&] { return !player.engine->isLoading(); }));
    EXPECT_TRUE(player.engine->isPlaying());
    // A file that cannot be opened: nothing loaded, play does nothing.
    KestruneCore::Track missing;
    missing.fingerprint.absolutePath = "/nonexistent/velmora/missing.wav";
    player.engine->load(missing);
    ASSERT_TRUE(waitUntil([&] { return !player.engine->isLoading(); }));
    EXPECT_FALSE(player.engine->loadedTrack());
    player.engine->play();
    EXPECT_FALSE(player.engine->isPlaying());
}

// With no sound server at all the program's player loads and shows tracks and stays stopped.
TEST(PlayerEngine, WithoutASoundDeviceThePlayerStaysUsable) {
    ensurePlayerApplication();
    ::setenv("PULSE_SERVER", "unix:/nonexistent/velmora/pulse", 1);
    PlayerEngine player;
    if (player.core().output().isRunning())
        GTEST_SKIP() << "a sound device answered although none should be reachable";
    KestruneCore::Track t;
    t.fingerprint.absolutePath = silentFile(5).string();
    player.load(t);
    ASSERT_TRUE(waitUntil([&] { return !player.isLoading(); }));
    EXPECT_TRUE(player.loadedTrack());
    player.play();
    EXPECT_FALSE(player.isPlaying());
    player.seek(2);
    EXPECT_EQ(player.playheadSeconds(), 2);
    ::unsetenv("PULSE_SERVER");
}

// The track table stands right below the player panel: loading a track (with or without a key),
// another one, or unloading must not move it, or a click meant for one row lands on another.
TEST(PlayerView, TheViewBelowThePanelKeepsItsPlaceAsTracksLoadAndUnload) {
    TestPlayer player;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new PlayerView(*player.engine);
    auto* below = new QWidget;
    layout->addWidget(view);
    layout->addWidget(below, 1);
    window.resize(1100, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const int top = below->y();
    auto expectInPlace = [&](const char* step) {
        QApplication::processEvents();
        EXPECT_EQ(below->y(), top) << step;
    };
    ASSERT_TRUE(player.load(silentFile(5), [](KestruneCore::Track& t) {
        t.tags.title = "Keyed";
        t.bpm = 124;
        t.key = KestruneCore::MusicalKey(9, KestruneCore::MusicalMode::minor);
    }));
    ASSERT_TRUE(player.engine->loadedTrack()->key.has_value());
    expectInPlace("a track with tempo and key");
    ASSERT_TRUE(player.load(silentFile(6), [](KestruneCore::Track& t) { t.tags.title = "Plain"; }));
    expectInPlace("a track without tempo or key");
    player.engine->unload();
    expectInPlace("unloaded");
}

// A long mix takes seconds to read: the strip says so until its waveform arrives, and says when a
// file's waveform cannot be read instead of staying blank.
TEST(PlayerView, TheWaveformStripSaysItIsLoadingAndWhenItCannotBeRead) {
    TestPlayer player;
    PlayerView view(*player.engine);
    std::vector<WaveformView::Status> onLoad;
    QObject::connect(player.engine.get(), &PlayerEngine::loadedTrackChanged, &view,
                     [&] { onLoad.push_back(view.waveformView().status()); });
    EXPECT_EQ(view.waveformView().status(), WaveformView::Status::shown);
    EXPECT_TRUE(view.waveformView().statusText().isEmpty());

    TempDir dir;
    // A file no earlier test has put in the cache.
    std::filesystem::copy_file(silentFile(5), dir / "fresh.wav");
    ASSERT_TRUE(player.load(dir / "fresh.wav"));
    ASSERT_EQ(onLoad.size(), 1u);
    EXPECT_EQ(onLoad[0], WaveformView::Status::loading);
    ASSERT_TRUE(waitUntil([&] { return view.waveform().has_value(); }));
    EXPECT_EQ(view.waveformView().status(), WaveformView::Status::shown);

    // Too low a sample rate for the bands: the player opens it, the waveform cannot be made.
    AudioSpec audio;
    audio.seconds = 4;
    audio.sampleRate = 400;
    audio.channels = 1;
    audio.outputArgs = "-c:a pcm_s16le";
    audio.signal = "sine=frequency=50:sample_rate={rate}";
    const auto low = makeAudio(dir / "low.wav", audio);
    bool applied = false;
    QObject::connect(&view, &PlayerView::waveformApplied, &view, [&] { applied = true; });
    ASSERT_TRUE(player.load(low));
    ASSERT_TRUE(waitUntil([&] { return applied; }));
    EXPECT_FALSE(view.waveform().has_value());
    EXPECT_EQ(view.waveformView().status(), WaveformView::Status::failed);
    EXPECT_FALSE(view.waveformView().statusText().isEmpty());

    player.engine->unload();
    EXPECT_EQ(view.waveformView().status(), WaveformView::Status::shown);
}

// A slow waveform for an earlier track never replaces the current track's.
TEST(PlayerView, ALateWaveformForAnEarlierTrackIsDropped) {
    TestPlayer player;
    PlayerView view(*player.engine);
    TempDir dir;
    AudioSpec audio;
    audio.seconds = 600;
    audio.channels = 2;
    audio.signal = "sine=frequency=100:sample_rate={rate}";
    audio.outputArgs = "-c:a flac -compression_level 0";
    const auto slow = makeAudio(dir / "slow.flac", audio);
    const auto quick = silentFile(5);

    ASSERT_TRUE(player.load(slow));
    ASSERT_TRUE(player.load(quick));
    ASSERT_TRUE(waitUntil([&] { return view.waveform().has_value(); }));
    EXPECT_DOUBLE_EQ(view.waveform()->durationSeconds, 5);
    ASSERT_TRUE(waitUntil([&] { return KestruneCore::WaveformCache::shared().isCached(slow); }, 60));
    waitUntil([] { return false; }, 0.2);
    EXPECT_DOUBLE_EQ(view.waveform()->durationSeconds, 5);
}

// After a relaunch the library lists tracks without their beat grids; the player still clicks on
// the stored beats, which it asks the library for.
TEST(PlayerEngine, ATrackListedWithoutItsGridLoadsWithTheStoredOne) {
    LibraryFixture f;
    const auto folder = f.folder("music");
    KestruneCore::Track stored;
    {
        auto model = f.makeReadyModel();
        f.picks = {folder.string()};
        model->promptAddFolder();
        ASSERT_EQ(model->sources().size(), 1u);
        std::filesystem::copy_file(silentFile(5), folder / "a.wav");
        stored = makeTrack(model->sources()[0].id, (folder / "a.wav").string());
        stored.bpm = 120;
        stored.beats = {0.5, 1.0, 1.5, 2.0};
        model->store().persistence()->upsertTracks({stored});
    }
    auto model = f.makeReadyModel();
    ASSERT_TRUE(processEventsUntil([&] { return !model->tracks().empty(); }, 10));
    const KestruneCore::Track listed = model->tracks().front();
    EXPECT_TRUE(listed.beats.empty());

    TestPlayer player;
    player.engine->setBeatGridSource(
        [&](const KestruneCore::Track& t) { return model->store().beatGrid(t); });
    player.engine->load(listed);
    ASSERT_TRUE(waitUntil([&] { return !player.engine->isLoading(); }));
    ASSERT_TRUE(player.engine->loadedTrack());
    EXPECT_EQ(player.engine->loadedTrack()->beats, stored.beats);
}
