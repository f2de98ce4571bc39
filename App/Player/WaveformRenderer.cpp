/*
 * Paints a stretch of a track's waveform and the beat lines over it. The waveform points are first
 * reduced to one value per pixel column, which is then drawn either as bars coloured by frequency
 * band or as three stacked areas. Beat lines come from a list of beat times or from a fixed tempo
 * and a first beat; both are computed as plain data before a painter touches them. Nothing is kept
 * between calls: waveform and lines match only when given the same start, visible length and
 * width. The public drawing functions restore the painter's state.
 */
#include "App/Player/WaveformRenderer.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace WaveformRenderer {

namespace {

const QColor kRed(255, 59, 48);
// Every beat gets a line from this spacing on.
constexpr double kBeatSpacing = 7;
// Closer than this, even the coarsest lines stop reading as a grid and cover the waveform.
constexpr double kMinimumLineSpacing = 8;
// A bar number needs this much room to the next one.
constexpr double kBarLabelSpacing = 24;

} // namespace

// Anything but "stacked", an empty or unknown string included, gives spectrum. The strings must
// stay the same as in styleName for a style to survive the round trip.
WaveformStyle styleFromString(const QString& raw) {
    return raw == QLatin1String("stacked") ? WaveformStyle::stacked : WaveformStyle::spectrum;
}

QString styleName(WaveformStyle style) {
    return style == WaveformStyle::stacked ? QStringLiteral("stacked") : QStringLiteral("spectrum");
}

// The result is not clamped: a time outside the view gives an x below 0 or beyond the width. With
// 800 pixels showing 20 s from 10 s, 15 s lands at 200.
double secondsToX(double t, double startSec, double visibleSec, double width) {
    if (width > 0 && visibleSec > 0)
        return width * (t - startSec) / visibleSec;
    return 0;
}

// Moving average over up to radius values on each side. Prefix sums make each window one
// subtraction, whatever the radius. At the ends the window shrinks and the divisor with it, so the
// edges do not fade: with radius 2, the first value averages three.
std::vector<float> smoothColumns(const std::vector<float>& values, int radius) {
    const auto n = static_cast<long long>(values.size());
    if (n < 6)
        return values;
    // Summed in double, since the difference of two large float sums would lose the small values.
    std::vector<double> prefix(values.size() + 1, 0.0);
    for (std::size_t i = 0; i < values.size(); ++i)
        prefix[i + 1] = prefix[i] + values[i];
    std::vector<float> out(values.size());
    for (long long k = 0; k < n; ++k) {
        const long long lo = std::max(0LL, k - radius);
        const long long hi = std::min(n - 1, k + radius);
        out[static_cast<std::size_t>(k)] = static_cast<float>(
            (prefix[static_cast<std::size_t>(hi + 1)] - prefix[static_cast<std::size_t>(lo)]) /
            static_cast<double>(hi - lo + 1));
    }
    return out;
}

// Bands are averaged per column while the peak takes the maximum, so short transients survive
// zooming out. Input that cannot be drawn gives empty columns, which drawWaveform tests for.
Columns columns(const std::vector<KestruneCore::WaveformData::Point>& points, double durationSeconds,
                double width, double startSec, double visibleSec) {
    Columns c;
    // The negated comparisons also reject NaN, which a plain "<= 0" would let through.
    if (!(width > 0) || !(visibleSec > 0) || !(durationSeconds > 0) || points.empty())
        return c;
    const auto n = static_cast<long long>(points.size());
    const long long count = std::max(1LL, static_cast<long long>(width));
    const auto size = static_cast<std::size_t>(count);
    c.low.assign(size, 0);
    c.mid.assign(size, 0);
    c.high.assign(size, 0);
    c.peak.assign(size, 0);
    for (long long i = 0; i < count; ++i) {
        const double t0 = startSec + visibleSec * static_cast<double>(i) / static_cast<double>(count);
        const double t1 = startSec + visibleSec * static_cast<double>(i + 1) / static_cast<double>(count);
        const double p0 = t0 / durationSeconds * static_cast<double>(n);
        const double p1 = t1 / durationSeconds * static_cast<double>(n);
        // Zoomed in, a column can be narrower than a point: 1000 points over 100 s, with 10 s
        // across 500 pixels, give 0.2 points per column. Taking at least one point makes
        // neighbours repeat it and keeps the divisor above zero. Columns outside the track repeat
        // its first or last point.
        const long long lo = std::clamp(static_cast<long long>(p0), 0LL, n - 1);
        const long long end = std::max(lo + 1, std::min(n, static_cast<long long>(p1)));
        double low = 0, mid = 0, high = 0;
        float peak = 0;
        for (long long k = lo; k < end; ++k) {
            const auto& p = points[static_cast<std::size_t>(k)];
            low += p.low;
            mid += p.mid;
            high += p.high;
            peak = std::max(peak, p.peak);
        }
        const auto m = static_cast<double>(end - lo);
        const auto idx = static_cast<std::size_t>(i);
        c.low[idx] = static_cast<float>(low / m);
        c.mid[idx] = static_cast<float>(mid / m);
        c.high[idx] = static_cast<float>(high / m);
        c.peak[idx] = peak;
    }
    // Only the bands are smoothed; the peaks keep their sharp outline.
    c.low = smoothColumns(c.low);
    c.mid = smoothColumns(c.mid);
    c.high = smoothColumns(c.high);
    return c;
}

QColor spectrumRGB(float low, float mid, float high) {
    auto clip = [](float v, double gain, double exponent) {
        return std::min(1.0, std::pow(std::max(static_cast<double>(v), 0.0) * gain, exponent));
    };
    return QColor::fromRgbF(static_cast<float>(clip(low, 1.9, 0.8)), static_cast<float>(clip(mid, 1.5, 1.1)),
                            static_cast<float>(clip(high, 1.0, 1.5)));
}

namespace {

// One bar per column, brightest on the centre line and dark at its ends. The bars are written
// into an image row by row (a gradient fill per column costs far more than the pixels).
void drawSpectrum(QPainter& p, double h, const Columns& c) {
    // Bars are scaled to the loudest visible column, so the scale can change while scrolling. The
    // tiny starting value avoids dividing by zero on silence.
    float maxPeak = 1e-6f;
    for (float v : c.peak)
        maxPeak = std::max(maxPeak, v);
    const int width = static_cast<int>(c.peak.size());
    const int height = std::max(1, static_cast<int>(std::ceil(h)));
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the loop below skips every pixel outside a bar.
    image.fill(Qt::transparent);
    const double centre = h / 2;
    for (int i = 0; i < width; ++i) {
        const auto idx = static_cast<std::size_t>(i);
        const double level = std::pow(static_cast<double>(c.peak[idx] / maxPeak), 0.85);
        // The loudest column fills 88% of the height: at height 100 it reaches 44 either side of
        // the centre.
        const double half = h * 0.5 * 0.88 * level;
        if (half < 0.5)
            continue;
        const QColor full = spectrumRGB(c.low[idx], c.mid[idx], c.high[idx]);
        const float r = full.redF() * 255, g = full.greenF() * 255, b = full.blueF() * 255;
        const int top = std::max(0, static_cast<int>(std::floor(centre - half)));
        const int bottom = std::min(height, static_cast<int>(std::ceil(centre + half)));
        const auto inverseHalf = static_cast<float>(1.0 / half);
        for (int y = top; y < bottom; ++y) {
            // Pixel centre against the bar: coverage at the ends, the gradient inside.
            const double yc = y + 0.5;
            // The smaller overlap with the bar's two ends: a bar starting at 6.3 covers 0.7 of row
            // 6.
            const auto coverage = static_cast<float>(
                std::clamp(std::min(yc + 0.5 - (centre - half), centre + half - (yc - 0.5)), 0.0, 1.0));
            if (coverage <= 0)
                continue;
            const float t = std::min(1.0f, static_cast<float>(std::fabs(yc - centre)) * inverseHalf);
            // Brightness falls from 1 at the centre to 0.12 at the ends. Coverage is multiplied in
            // here because the image format is premultiplied: no colour channel may exceed the
            // alpha.
            const float k = (1.0f - t * (1.0f - 0.12f)) * coverage;
            reinterpret_cast<QRgb*>(image.scanLine(y))[i] =
                qRgba(static_cast<int>(r * k + 0.5f), static_cast<int>(g * k + 0.5f),
                      static_cast<int>(b * k + 0.5f), static_cast<int>(coverage * 255 + 0.5f));
        }
    }
    p.drawImage(QPointF(0, 0), image);
}

// Fills the area between the bottom edge and a line through the tops, which are y positions one
// unit apart.
void fillFromBottom(QPainter& p, double h, const std::vector<double>& tops, const QColor& color) {
    QPainterPath path;
    path.moveTo(0, h);
    for (std::size_t i = 0; i < tops.size(); ++i)
        path.lineTo(static_cast<double>(i), tops[i]);
    path.lineTo(static_cast<double>(tops.size()) - 1, h);
    path.closeSubpath();
    p.fillPath(path, color);
}

// The square root lifts quiet bands. The tallest visible total takes 95% of the height: with roots
// 0.5, 0.3 and 0.2 as that total and height 100, the tops lie at 5, 24 and 52.5.
void drawStacked(QPainter& p, double h, const Columns& c) {
    const std::size_t n = c.low.size();
    std::vector<double> sl(n), sm(n), sh(n);
    double maxTotal = 1e-6;
    for (std::size_t i = 0; i < n; ++i) {
        sl[i] = std::sqrt(std::max(0.0f, c.low[i]));
        sm[i] = std::sqrt(std::max(0.0f, c.mid[i]));
        sh[i] = std::sqrt(std::max(0.0f, c.high[i]));
        maxTotal = std::max(maxTotal, sl[i] + sm[i] + sh[i]);
    }
    const double scale = 0.95 * h / maxTotal;
    std::vector<double> a(n), b(n), cc(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = h - scale * (sl[i] + sm[i] + sh[i]);
        b[i] = h - scale * (sl[i] + sm[i]);
        cc[i] = h - scale * sl[i];
    }
    // Largest area first: each later fill covers the lower part of the one before, leaving high on
    // top, mid between and low at the bottom.
    fillFromBottom(p, h, a, QColor::fromRgbF(0.88f, 0.88f, 0.88f));
    fillFromBottom(p, h, b, QColor::fromRgbF(0.2f, 0.82f, 0.42f));
    fillFromBottom(p, h, cc, QColor::fromRgbF(0.1f, 0.42f, 0.95f));
}

} // namespace

void drawWaveform(QPainter& p, QSizeF size, const KestruneCore::WaveformData& data, double durationSeconds,
                  WaveformStyle style, double startSec, double visibleSec) {
    const Columns c = columns(data.points, durationSeconds, size.width(), startSec, visibleSec);
    if (c.peak.empty())
        return;
    p.save();
    if (style == WaveformStyle::stacked)
        drawStacked(p, size.height(), c);
    else
        drawSpectrum(p, size.height(), c);
    p.restore();
}

std::vector<BeatLine> beatLines(const std::vector<double>& beats, double width, double startSec,
                                double visibleSec) {
    std::vector<BeatLine> out;
    if (beats.size() < 2 || !(visibleSec > 0))
        return out;
    // The average spacing over the whole list, so line density depends on the zoom and not on
    // where the view is.
    const double interval = (beats.back() - beats.front()) / static_cast<double>(beats.size() - 1);
    if (!(interval > 0))
        return out;
    const double perBeat = width * interval / visibleSec;
    // For 1000 pixels showing 100 s with beats 0.5 s apart, a beat is 5 pixels wide and every 4th
    // is kept.
    const std::size_t stride = perBeat >= kBeatSpacing ? 1 : perBeat >= 2 ? 4 : 16;
    // A long mix seen whole would put a line every few pixels even at every 16th beat and hide
    // the waveform behind them: lines come back as the zoom spreads them apart.
    if (16 * perBeat < kMinimumLineSpacing)
        return out;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        const double t = beats[i];
        if (t < startSec - interval || t > startSec + visibleSec)
            continue;
        // Counted from the start of the list, not of the view, so scrolling does not change which
        // beats are kept. The first beat in the list counts as a downbeat.
        if (i % stride != 0)
            continue;
        out.push_back({secondsToX(t, startSec, visibleSec, width), i % 4 == 0});
    }
    return out;
}

// Thin vertical lines are filled as rectangles: the same look as a stroke at these widths, at a
// small part of the cost of antialiased strokes (hundreds of them on a long track).
void drawBeats(QPainter& p, QSizeF size, const std::vector<double>& beats, double startSec,
               double visibleSec) {
    const double h = size.height();
    // A one-pixel column whose opacity carries the stroke's width (0.9 and 0.5 points).
    const QColor downLine = QColor::fromRgbF(1, 1, 1, 0.3f * 0.9f);
    const QColor beatLine = QColor::fromRgbF(1, 1, 1, 0.12f * 0.5f);
    const auto lines = beatLines(beats, size.width(), startSec, visibleSec);
    p.save();
    // Leaves 10 units free above and below; very low views still get a valid image.
    const int lineHeight = std::max(1, static_cast<int>(h) - 20);
    QImage down(1, lineHeight, QImage::Format_ARGB32_Premultiplied);
    down.fill(downLine);
    QImage beat(1, lineHeight, QImage::Format_ARGB32_Premultiplied);
    beat.fill(beatLine);
    // The x is rounded down so that a line falls on one column; the dots below keep the exact
    // position.
    for (const BeatLine& b : lines)
        p.drawImage(QPointF(std::floor(b.x), 10), b.downbeat ? down : beat);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kRed);
    for (const BeatLine& b : lines)
        if (b.downbeat)
            p.drawEllipse(QRectF(b.x - 2, 1, 4, 5));
    p.restore();
}

// Index 0 is beat one, and no line comes before it; a negative beat one is treated as 0.
std::vector<GridLine> gridLines(double width, double startSec, double visibleSec, double bpm,
                                double beatOneSeconds) {
    std::vector<GridLine> out;
    if (!(bpm > 0))
        return out;
    const double interval = 60.0 / bpm;
    // Below 2 pixels per beat there are no lines, from 2 to under 7 only bar lines, from 7 on
    // every beat.
    const double perBeat = visibleSec > 0 ? width * interval / visibleSec : 0;
    // Too close for beats: bars only; too close for bars: nothing.
    if (4 * perBeat < kMinimumLineSpacing)
        return out;
    const bool barsOnly = perBeat < kBeatSpacing;
    const double first = std::max(beatOneSeconds, 0.0);
    // Jumps to the first beat in view: with beat one at 0.2 s, 0.5 s beats and a view from 10 s,
    // 19.6 rounds up to beat 20, at 10.2 s.
    const long long k0 =
        first < startSec ? static_cast<long long>(std::ceil((startSec - first) / interval)) : 0;
    const double end = startSec + visibleSec;
    if (first + static_cast<double>(k0) * interval > end)
        return out;
    // The cap bounds the work for extreme tempos or view lengths.
    for (long long k = k0; k <= k0 + 4096; ++k) {
        const double t = first + static_cast<double>(k) * interval;
        if (t > end)
            break;
        if (t < startSec || (barsOnly && k % 4 != 0))
            continue;
        out.push_back({secondsToX(t, startSec, visibleSec, width), k, k % 4 == 0});
    }
    return out;
}

void drawBeatGrid(QPainter& p, QSizeF size, double startSec, double visibleSec, double bpm,
                  double beatOneSeconds) {
    const double h = size.height();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = p.font();
    font.setPointSizeF(9);
    font.setWeight(QFont::DemiBold);
    p.setFont(font);
    // Compares the width of a four-beat bar: at 120 bpm, 800 pixels showing 60 s give about 26.7,
    // enough for numbers; 80 s give 20, too little.
    const bool labelled = visibleSec > 0 && size.width() * 4 * 60 / bpm / visibleSec >= kBarLabelSpacing;
    for (const GridLine& g : gridLines(size.width(), startSec, visibleSec, bpm, beatOneSeconds)) {
        p.setPen(QPen(QColor::fromRgbF(1, 1, 1, g.barLine ? 0.25f : 0.1f), g.barLine ? 0.8 : 0.4));
        p.drawLine(QPointF(g.x, 12), QPointF(g.x, h - 12));
        p.setPen(Qt::NoPen);
        p.setBrush(g.barLine ? kRed : QColor::fromRgbF(1, 1, 1, 0.55f));
        p.drawEllipse(QRectF(g.x - 2, 1, 4, 5));
        p.setBrush(Qt::NoBrush);
        if (g.barLine && labelled) {
            p.setPen(QColor::fromRgbF(1, 1, 1, 0.7f));
            // Bars are numbered from 1, so beat index 8 starts bar 3.
            const QString label = QString::number(g.index / 4 + 1);
            // The text is centred 4 units right of the line, in a box wide enough for long
            // numbers.
            QRectF box(g.x + 4 - 20, 9 - 8, 40, 16);
            p.drawText(box, Qt::AlignCenter, label);
        }
    }
    p.restore();
}

} // namespace WaveformRenderer
