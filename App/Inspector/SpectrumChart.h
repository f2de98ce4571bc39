#pragma once

#include <array>
#include <optional>
#include <vector>

#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>

#include "KestruneCore/Models/Track.h"

// A track's stored display spectrum as a curve of level over a logarithmic frequency axis, with
// dashed rules at the measured cut-off and at the encoder's declared low-pass. Drawn with QPainter:
// a chart library's log axis only ticks at powers of its base, and this axis needs a 20k mark and
// "1k" labels. Empty spectrum: the chart hides and takes no space.
class SpectrumChart : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 200;
    static constexpr double kRangeMin = -100.0;
    static constexpr double kMinFrequency = 50.0;
    static constexpr std::array<double, 4> kFrequencyMarks = {100, 1000, 10000, 20000};
    static constexpr std::array<double, 4> kLevelMarks = {-100, -60, -20, 0};

    struct Rule {
        double hz = 0;
        QColor color; // full strength; drawn at 80 % (measured) or 70 % (encoder)
        QString text;
    };
    struct Point {
        double hz = 0;
        double dB = 0; // raised to the level floor
    };
    // What one rendering draws, derived from the track alone.
    struct Layout {
        double rangeMin = kRangeMin;
        double rangeMax = 0;
        double nyquist = 22050;
        std::vector<Point> plotted;
        std::optional<Rule> measured;
        std::optional<Rule> encoder;
    };

    explicit SpectrumChart(QWidget* parent = nullptr);
    void setTrack(const KestruneCore::Track& track);
    const Layout& layout() const { return layout_; }

    static Layout layoutFor(const KestruneCore::Track& track);
    // "100", "1k", "10k", "20k": kilo values truncated toward zero.
    static QString hzLabel(double hz);
    static QString levelLabel(double dB);
    // The levels labelled on the left axis: the fixed marks inside the range, and the top of a range
    // raised above 0 dB by a positive peak, so that the curve never rises past the highest label.
    static std::vector<double> levelMarks(const Layout& layout);
    // Where a frequency and a level fall in a plot rectangle.
    static double xFor(double hz, const Layout& layout, const QRectF& plot);
    static double yFor(double dB, const Layout& layout, const QRectF& plot);
    // The plot rectangle inside a widget rectangle: the level labels take the left, the frequency
    // labels the bottom.
    QRectF plotRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Layout layout_;
};
