/*
 * SpectrumChart is checked in two stages. The static functions turn a track into a layout of
 * ranges, plotted points, two vertical rules and labels, which can be compared as numbers and text
 * without drawing. The last test uses a real widget to check visibility, size and the mapping from
 * frequency and level to pixels, and then renders it to an image to find a rule by its colour.
 * Ranges come first in that path, since points, marks and positions all depend on them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <QImage>

#include "App/Inspector/SpectrumChart.h"
#include "App/Shared/GradeStyle.h"
#include "tests/App/Inspector/InspectorTestSupport.h"

using namespace KestruneCore;

namespace {

// Each pair is a frequency in hertz and a level in decibels; all other fields of the track stay
// unset.
Track spectrumTrack(std::vector<std::pair<double, double>> points) {
    Track t;
    for (auto [hz, dB] : points)
        t.spectrumPoints.push_back(SpectrumPoint{hz, dB});
    return t;
}

} // namespace

TEST(SpectrumChart, DomainsAndPlottedPoints) {
    VelmoraTest::ensureQtApplication();
    VelmoraTest::GermanLocale german;
    struct Case {
        const char* name;
        std::optional<std::int64_t> sampleRate;
        std::optional<double> peak;
        double nyquist;
        double rangeMax;
    };
    // The right edge is half the sample rate, so 48000 gives 24000, and 22050 when there is no
    // rate. A rate of 80 would end the axis at 40 Hz, below its start at 50, so the usual span is
    // kept. The top is the peak plus 6 dB but never below 0: a peak of 3 gives 9, and -10 gives 0.
    const Case cases[] = {
        {"no rate, no peak", std::nullopt, std::nullopt, 22050, 0},
        {"48 kHz, peak below -6", 48000, -10.0, 24000, 0},
        {"peak 3 dB", 44100, 3.0, 22050, 9},
        {"rate below 100 Hz keeps the usual span", 80, std::nullopt, 22050, 0},
    };
    for (const Case& c : cases) {
        // The points sit on and just beside the limits. Those at 0 and 40 Hz lie before the axis,
        // 24001 lies past it at either span, and a frequency that is not a number has no place on
        // it. Both ends, 50 and 24000, are included.
        Track t = spectrumTrack({{0, -20},
                                 {40, -20},
                                 {50, -130},
                                 {1000, -30},
                                 {23000, -50},
                                 {24000, -60},
                                 {24001, -70},
                                 {NAN, -10}});
        t.sampleRate = c.sampleRate;
        t.spectralPeakDB = c.peak;
        const auto l = SpectrumChart::layoutFor(t);
        EXPECT_EQ(l.nyquist, c.nyquist) << c.name;
        EXPECT_EQ(l.rangeMin, -100) << c.name;
        EXPECT_EQ(l.rangeMax, c.rangeMax) << c.name;
        std::vector<double> hz;
        for (const auto& p : l.plotted)
            hz.push_back(p.hz);
        const std::vector<double> expected =
            c.nyquist == 24000 ? std::vector<double>{50, 1000, 23000, 24000} : std::vector<double>{50, 1000};
        EXPECT_EQ(hz, expected) << c.name;
        EXPECT_EQ(l.plotted.front().dB, -100) << c.name << ": a point at -130 dB is drawn at the floor";
    }
    // A level above the scale's top (no peak was stored to raise it) is drawn at the top, inside
    // the plot.
    const auto loud = SpectrumChart::layoutFor(spectrumTrack({{100, 12}, {1000, -20}}));
    ASSERT_EQ(loud.plotted.size(), 2u);
    EXPECT_EQ(loud.plotted[0].dB, loud.rangeMax);
    EXPECT_EQ(loud.plotted[1].dB, -20);
}

// A positive peak raises the scale above 0 dB: its top is labelled, so that the curve never rises
// past the highest label beside it.
TEST(SpectrumChart, TheScaleIsLabelledUpToTheCurvesPeak) {
    struct Case {
        const char* name;
        std::optional<double> peak;
        std::vector<double> marks;
    };
    // A peak of 3 puts the top at 9 dB, too near the label at 0 to get one of its own, while 25.9
    // puts it at 31.9, which is labelled. The sum is written out because the marks are compared as
    // exact doubles.
    const Case cases[] = {
        {"no peak", std::nullopt, {-100, -60, -20, 0}},
        {"peak below 0 dB", -3.0, {-100, -60, -20, 0}},
        {"a few dB above 0 dB", 3.0, {-100, -60, -20, 0}},
        {"far above 0 dB", 25.9, {-100, -60, -20, 0, 25.9 + 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first point sits at the peak itself, so the curve reaches as high as the stored
        // value says; without a peak it is at -12.
        Track t = spectrumTrack({{100, c.peak.value_or(-12)}, {1000, -40}});
        t.spectralPeakDB = c.peak;
        const auto l = SpectrumChart::layoutFor(t);
        const auto marks = SpectrumChart::levelMarks(l);
        EXPECT_EQ(marks, c.marks);
        // No part of the curve lies more than a few decibels above the highest label.
        for (const auto& p : l.plotted)
            EXPECT_LE(p.dB, marks.back() + 6);
    }
}

TEST(SpectrumChart, RulesColoursAndLabels) {
    VelmoraTest::ensureQtApplication();
    VelmoraTest::GermanLocale german;
    // Each limit belongs to the better grade: 14999 is red and 15000 orange, 17999 orange and
    // 18000 yellow, 19499 yellow and 19500 green.
    const std::pair<std::int64_t, QColor> colours[] = {
        {14999, GradeStyle::red()},    {15000, GradeStyle::orange()}, {16000, GradeStyle::orange()},
        {17999, GradeStyle::orange()}, {18000, GradeStyle::yellow()}, {19499, GradeStyle::yellow()},
        {19500, GradeStyle::green()},
    };
    for (auto [hz, colour] : colours)
        EXPECT_EQ(GradeStyle::cutoffColor(hz), colour) << hz;

    Track t = spectrumTrack({{100, -20}});
    t.spectralCutoffHz = 16000;
    t.encoderInfo = EncoderInfo{};
    t.encoderInfo->lowpassHz = 19000;
    auto l = SpectrumChart::layoutFor(t);
    // Both rules must exist before their text and colour are read, since each is optional.
    ASSERT_TRUE(l.measured && l.encoder);
    EXPECT_EQ(l.measured->text, "Measured: 16.0 kHz");
    EXPECT_EQ(l.measured->color, GradeStyle::orange());
    EXPECT_EQ(l.encoder->text, "Encoder: 19.0 kHz");
    EXPECT_EQ(l.encoder->color, GradeStyle::purple());

    // The two rules are independent; zero or absent draws none.
    t.spectralCutoffHz = 0;
    l = SpectrumChart::layoutFor(t);
    EXPECT_FALSE(l.measured);
    EXPECT_TRUE(l.encoder);
    t.spectralCutoffHz = 17500;
    // The opposite case: the measured rule is back and a low-pass of 0 removes the other, just as
    // a track without any encoder information does below.
    t.encoderInfo->lowpassHz = 0;
    l = SpectrumChart::layoutFor(t);
    EXPECT_TRUE(l.measured);
    EXPECT_FALSE(l.encoder);
    t.encoderInfo.reset();
    EXPECT_FALSE(SpectrumChart::layoutFor(t).encoder);

    // Labels are cut and not rounded, so 999.9 stays "999" and 1999 is "1k"; a value that is not a
    // number gives no text.
    const std::pair<double, const char*> hzLabels[] = {
        {100, "100"}, {1000, "1k"}, {10000, "10k"}, {20000, "20k"}, {999.9, "999"}, {1999, "1k"}, {NAN, ""}};
    for (auto [hz, text] : hzLabels)
        EXPECT_EQ(SpectrumChart::hzLabel(hz), QString::fromUtf8(text)) << hz;
    const std::pair<double, const char*> levelLabels[] = {
        {-100, "-100"}, {-60, "-60"}, {-20, "-20"}, {0, "0"}};
    for (auto [dB, text] : levelLabels)
        EXPECT_EQ(SpectrumChart::levelLabel(dB), QString::fromUtf8(text)) << dB;
}

TEST(SpectrumChart, GeometryAndDrawing) {
    VelmoraTest::ensureQtApplication();
    SpectrumChart chart;
    // No spectrum: nothing at all, not even the frame.
    chart.setTrack(Track{});
    EXPECT_TRUE(chart.isHidden());

    Track t = spectrumTrack({{50, -10}, {1000, -40}, {16000, -60}, {22050, -100}});
    t.spectralCutoffHz = 16000;
    chart.setTrack(t);
    EXPECT_FALSE(chart.isHidden());
    chart.resize(400, 300);
    // The widget keeps its own height: the 300 asked for is ignored and only the width follows.
    EXPECT_EQ(chart.height(), SpectrumChart::kHeight);

    // Taken after the resize, because every position below is measured against this rectangle.
    const QRectF plot = chart.plotRect();
    const auto& l = chart.layout();
    EXPECT_DOUBLE_EQ(SpectrumChart::xFor(50, l, plot), plot.left());
    EXPECT_DOUBLE_EQ(SpectrumChart::xFor(22050, l, plot), plot.right());
    // Logarithmic: each decade takes the same width.
    const double decade = SpectrumChart::xFor(1000, l, plot) - SpectrumChart::xFor(100, l, plot);
    // From 100 to 1000 and from 1000 to 10000 are one factor of ten each. The axis from 50 to
    // 22050 Hz spans about 2.64 such decades, so each takes the plot width divided by that number.
    EXPECT_NEAR(SpectrumChart::xFor(10000, l, plot) - SpectrumChart::xFor(1000, l, plot), decade, 1e-9);
    EXPECT_NEAR(decade, plot.width() / (std::log10(22050.0) - std::log10(50.0)), 1e-9);
    EXPECT_DOUBLE_EQ(SpectrumChart::yFor(-100, l, plot), plot.bottom());
    // No peak is stored for this track, so the top of the scale is 0 dB.
    EXPECT_DOUBLE_EQ(SpectrumChart::yFor(0, l, plot), plot.top());

    // The measured rule is drawn in its colour at its frequency, below the annotation.
    QImage image(chart.size(), QImage::Format_ARGB32);
    // A new image has undefined pixels, and white cannot be mistaken for the rule because its blue
    // is too high for the test below.
    image.fill(Qt::white);
    chart.render(&image);
    // The rule may fall between two pixels, so the column nearest to it and one on either side are
    // searched. The search begins 30 pixels below the top of the plot to stay clear of the
    // annotation.
    const int x = static_cast<int>(std::lround(SpectrumChart::xFor(16000, l, plot)));
    int orangeish = 0;
    for (int y = static_cast<int>(plot.top()) + 30; y < static_cast<int>(plot.bottom()); ++y)
        for (int dx = -1; dx <= 1; ++dx) {
            const QColor c = image.pixelColor(x + dx, y);
            // A loose range and not the exact colour, since smoothing blends the line with what
            // lies behind it.
            if (c.red() > 200 && c.green() > 100 && c.green() < 220 && c.blue() < 150)
                ++orangeish;
        }
    EXPECT_GT(orangeish, 10);
}
