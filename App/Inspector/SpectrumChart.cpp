/*
 * Draws a track's levels over a logarithmic frequency axis, with up to two dashed vertical rules
 * on top. setTrack condenses the track into a Layout of ranges, filtered points and rules and asks
 * for a repaint; paintEvent works from that Layout and the current widget size, so a resize needs
 * no new Layout. Grid, curve and rules all get their pixels from xFor and yFor, which keeps them
 * aligned.
 */
#include "App/Inspector/SpectrumChart.h"

#include <algorithm>
#include <cmath>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <fmt/format.h>

#include "App/Inspector/InspectorStyle.h"
#include "App/Shared/GradeStyle.h"

using namespace KestruneCore;
using InspectorStyle::TextStyle;

namespace {
// Space kept around the plot, in pixels. Level labels are right-aligned in 34 - 4 = 30 of the left
// strip; the bottom strip holds a 3 pixel tick and 15 pixels of label.
constexpr double kLeftAxisWidth = 34;
constexpr double kBottomAxisHeight = 18;
constexpr double kTopMargin = 4;
constexpr double kRightMargin = 6;

// Replaces the alpha instead of scaling it. Where a colour's own transparency should count, the
// caller multiplies first, as paintEvent does for the grid.
QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}
} // namespace

SpectrumChart::SpectrumChart(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kHeight);
    // Hidden until setTrack receives points, so that an empty chart takes no room in its layout.
    setVisible(false);
}

void SpectrumChart::setTrack(const Track& track) {
    layout_ = layoutFor(track);
    // Visibility goes by the track's raw points, not by those left after filtering, so axes and
    // rules can appear without a curve.
    setVisible(!track.spectrumPoints.empty());
    update();
}

SpectrumChart::Layout SpectrumChart::layoutFor(const Track& track) {
    Layout l;
    // The scale ends 6 dB above the peak but never below 0: a peak of -20 gives 0, -3 gives 3 and
    // 2 gives 8. A missing or non-finite peak keeps the Layout's default.
    if (track.spectralPeakDB && std::isfinite(*track.spectralPeakDB))
        l.rangeMax = std::max(0.0, *track.spectralPeakDB + 6.0);
    // A rate below 100 Hz would put the top of the axis under its 50 Hz floor; such a rate is no
    // real one, so the axis keeps the common 44.1 kHz span.
    if (track.sampleRate && *track.sampleRate >= 100)
        l.nyquist = static_cast<double>(*track.sampleRate) / 2.0;
    for (const auto& p : track.spectrumPoints) {
        // A frequency that is not a number fails both tests and is dropped.
        if (!(p.frequencyHz >= kMinFrequency && p.frequencyHz <= l.nyquist))
            continue;
        // Levels past either end of the scale are drawn at that end, never outside the plot.
        l.plotted.push_back(Point{p.frequencyHz, std::clamp(p.magnitudeDB, l.rangeMin, l.rangeMax)});
    }
    // Zero or less counts as no cutoff. A rule above the axis is still stored here and left out
    // when painting. The text rounds to one decimal: 15980 Hz reads "Measured: 16.0 kHz".
    if (track.spectralCutoffHz && *track.spectralCutoffHz > 0) {
        const double hz = static_cast<double>(*track.spectralCutoffHz);
        l.measured = Rule{hz, GradeStyle::cutoffColor(*track.spectralCutoffHz),
                          QString::fromStdString(fmt::format("Measured: {:.1f} kHz", hz / 1000.0))};
    }
    if (track.encoderInfo && track.encoderInfo->lowpassHz && *track.encoderInfo->lowpassHz > 0) {
        const double hz = static_cast<double>(*track.encoderInfo->lowpassHz);
        l.encoder = Rule{hz, GradeStyle::purple(),
                         QString::fromStdString(fmt::format("Encoder: {:.1f} kHz", hz / 1000.0))};
    }
    return l;
}

// Cuts off instead of rounding: 2500 gives "2k" and 999.9 gives "999". Infinity and NaN give an
// empty text, as converting them to an integer is undefined.
QString SpectrumChart::hzLabel(double hz) {
    if (!std::isfinite(hz))
        return {};
    if (hz >= 1000)
        return QString::fromStdString(fmt::format("{}k", static_cast<long long>(std::trunc(hz / 1000.0))));
    return QString::fromStdString(fmt::format("{}", static_cast<long long>(std::trunc(hz))));
}

// Rounds to the nearest whole decibel, halves away from zero. Going through an integer also turns
// -0.4 into "0" rather than "-0".
QString SpectrumChart::levelLabel(double dB) {
    if (!std::isfinite(dB))
        return {};
    return QString::fromStdString(fmt::format("{}", static_cast<long long>(std::lround(dB))));
}

// Keeps the fixed marks that lie on the scale and may add its top end. back() is the highest mark
// only while kLevelMarks ascends. With 0 as the last mark, a top of 8 gets no label of its own and
// a top of 12 does.
std::vector<double> SpectrumChart::levelMarks(const Layout& l) {
    std::vector<double> marks;
    for (double dB : kLevelMarks)
        if (dB >= l.rangeMin && dB <= l.rangeMax)
            marks.push_back(dB);
    // Closer to 0 dB than this, the two labels would overlap; the curve then stays within a few
    // decibels of the 0 line.
    constexpr double kMinLabelGap = 10;
    if (!marks.empty() && l.rangeMax - marks.back() >= kMinLabelGap)
        marks.push_back(l.rangeMax);
    return marks;
}

// Equal ratios of frequency take equal widths. From 50 Hz to 22050 Hz, 1000 Hz lies at log10(20) /
// log10(441), about 0.49 of the width. The logarithm needs a positive hz, so callers drop anything
// below kMinFrequency first.
double SpectrumChart::xFor(double hz, const Layout& l, const QRectF& plot) {
    const double lo = std::log10(kMinFrequency);
    const double hi = std::log10(l.nyquist);
    return plot.left() + (std::log10(hz) - lo) / (hi - lo) * plot.width();
}

// Subtracts from the bottom because y grows downwards: rangeMin lands on the lower edge, rangeMax
// on the upper.
double SpectrumChart::yFor(double dB, const Layout& l, const QRectF& plot) {
    return plot.bottom() - (dB - l.rangeMin) / (l.rangeMax - l.rangeMin) * plot.height();
}

// At a width of 30 the plot would be 30 - 34 - 6 = -10 wide; the floor of 1 keeps its right edge
// from falling left of its left edge.
QRectF SpectrumChart::plotRect() const {
    return QRectF(kLeftAxisWidth, kTopMargin, std::max(1.0, width() - kLeftAxisWidth - kRightMargin),
                  std::max(1.0, height() - kTopMargin - kBottomAxisHeight));
}

QSize SpectrumChart::sizeHint() const {
    return QSize(260, kHeight);
}

QSize SpectrumChart::minimumSizeHint() const {
    return QSize(120, kHeight);
}

void SpectrumChart::paintEvent(QPaintEvent*) {
    const Layout& l = layout_;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF plot = plotRect();
    const QFont labelFont = InspectorStyle::font(TextStyle::caption2);
    painter.setFont(labelFont);
    const QColor secondary = InspectorStyle::secondary();
    // A fifth of the text colour's own alpha: 0.5 there gives grid lines at 0.1.
    const QColor grid = withAlpha(secondary, 0.2 * secondary.alphaF());

    // Axes: grid lines for every mark inside the domain, ticks below the frequency axis only.
    for (double hz : kFrequencyMarks) {
        if (hz < kMinFrequency || hz > l.nyquist)
            continue;
        const double x = xFor(hz, l, plot);
        painter.setPen(QPen(grid, 1));
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        painter.setPen(QPen(secondary, 1));
        painter.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + 3));
        const QRectF box(x - 20, plot.bottom() + 3, 40, kBottomAxisHeight - 3);
        painter.drawText(box, Qt::AlignHCenter | Qt::AlignTop, hzLabel(hz));
    }
    for (double dB : levelMarks(l)) {
        const double y = yFor(dB, l, plot);
        painter.setPen(QPen(grid, 1));
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        painter.setPen(QPen(secondary, 1));
        const QRectF box(0, y - 8, kLeftAxisWidth - 4, 16);
        painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter, levelLabel(dB));
    }

    painter.save();
    // One pixel of slack on each side, so a curve running along the end of the scale keeps its
    // full stroke. The clip lasts until restore.
    painter.setClipRect(plot.adjusted(-1, -1, 1, 1));
    // The curve: strong at high levels, faint at low ones.
    if (l.plotted.size() >= 2) {
        // The points are joined in the track's own order without sorting, so the curve runs from
        // left to right only if their frequencies ascend.
        QPainterPath path;
        for (std::size_t i = 0; i < l.plotted.size(); ++i) {
            const QPointF p(xFor(l.plotted[i].hz, l, plot), yFor(l.plotted[i].dB, l, plot));
            if (i == 0)
                path.moveTo(p);
            else
                path.lineTo(p);
        }
        const QColor accent = palette().color(QPalette::Highlight);
        // The gradient spans the plot, not the curve, so the strength depends on the level alone:
        // halfway up the scale the alpha is 0.55.
        QLinearGradient gradient(plot.topLeft(), plot.bottomLeft());
        gradient.setColorAt(0, withAlpha(accent, 0.85));
        gradient.setColorAt(1, withAlpha(accent, 0.25));
        QPen pen(QBrush(gradient), 1.2);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }

    const auto drawRule = [&](const Rule& rule, double opacity, const QList<qreal>& dashes, bool atTop) {
        // A rule off the axis is left out, not moved to the edge, where it would mark a wrong
        // frequency.
        if (!(rule.hz >= kMinFrequency && rule.hz <= l.nyquist))
            return;
        const double x = xFor(rule.hz, l, plot);
        QPen pen(withAlpha(rule.color, opacity), 1);
        pen.setDashPattern(dashes);
        painter.setPen(pen);
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        // The annotation: measured at the top, leading edge on the rule; encoder at the bottom,
        // trailing edge on the rule. Kept inside the plot when the rule is near an edge.
        QFont f = labelFont;
        f.setWeight(QFont::DemiBold);
        painter.setFont(f);
        const QFontMetricsF metrics(f);
        const QSizeF size(metrics.horizontalAdvance(rule.text) + 8, metrics.height() + 2);
        double left = atTop ? x : x - size.width();
        // With a plot from 34 to 254 and a label 90 wide, a rule at 200 puts the label at 254 - 90
        // = 164. The inner max covers a label wider than the plot, since std::clamp needs a lower
        // bound no greater than the upper.
        left = std::clamp(left, plot.left(), std::max(plot.left(), plot.right() - size.width()));
        const double top = atTop ? plot.top() + 2 : plot.bottom() - 2 - size.height();
        const QRectF box(QPointF(left, top), size);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(rule.color, 0.12));
        painter.drawRoundedRect(box, 3, 3);
        painter.setPen(rule.color);
        painter.drawText(box, Qt::AlignCenter, rule.text);
        painter.setBrush(Qt::NoBrush);
        painter.setFont(labelFont);
    };
    // Dash lengths count in pen widths, here 1: 4 drawn, 3 left out. The two labels sit at
    // opposite ends, so rules at nearly the same frequency stay readable.
    if (l.measured)
        drawRule(*l.measured, 0.8, {4, 3}, true);
    if (l.encoder)
        drawRule(*l.encoder, 0.7, {2, 4}, false);
    painter.restore();
}
