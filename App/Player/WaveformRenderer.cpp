#include "App/Player/WaveformRenderer.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace WaveformRenderer {

namespace {

const QColor kRed(255, 59, 48);

} // namespace

WaveformStyle styleFromString(const QString& raw) {
    return raw == QLatin1String("stacked") ? WaveformStyle::stacked : WaveformStyle::spectrum;
}

QString styleName(WaveformStyle style) {
    return style == WaveformStyle::stacked ? QStringLiteral("stacked") : QStringLiteral("spectrum");
}

double secondsToX(double t, double startSec, double visibleSec, double width) {
    if (width > 0 && visibleSec > 0)
        return width * (t - startSec) / visibleSec;
    return 0;
}

std::vector<float> smoothColumns(const std::vector<float>& values, int radius) {
    const auto n = static_cast<long long>(values.size());
    if (n < 6)
        return values;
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

Columns columns(const std::vector<KestruneCore::WaveformData::Point>& points, double durationSeconds,
                double width, double startSec, double visibleSec) {
    Columns c;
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

void drawSpectrum(QPainter& p, double h, const Columns& c) {
    float maxPeak = 1e-6f;
    for (float v : c.peak)
        maxPeak = std::max(maxPeak, v);
    p.setPen(Qt::NoPen);
    for (std::size_t i = 0; i < c.peak.size(); ++i) {
        const double level = std::pow(static_cast<double>(c.peak[i] / maxPeak), 0.85);
        const double half = h * 0.5 * 0.88 * level;
        if (half < 0.5)
            continue;
        const QColor full = spectrumRGB(c.low[i], c.mid[i], c.high[i]);
        const QColor dark =
            QColor::fromRgbF(full.redF() * 0.12f, full.greenF() * 0.12f, full.blueF() * 0.12f);
        const auto x = static_cast<double>(i);
        QLinearGradient g(QPointF(x, h / 2 - half), QPointF(x, h / 2 + half));
        g.setColorAt(0, dark);
        g.setColorAt(0.5, full);
        g.setColorAt(1, dark);
        p.fillRect(QRectF(x, h / 2 - half, 1, 2 * half), g);
    }
}

void fillFromBottom(QPainter& p, double h, const std::vector<double>& tops, const QColor& color) {
    QPainterPath path;
    path.moveTo(0, h);
    for (std::size_t i = 0; i < tops.size(); ++i)
        path.lineTo(static_cast<double>(i), tops[i]);
    path.lineTo(static_cast<double>(tops.size()) - 1, h);
    path.closeSubpath();
    p.fillPath(path, color);
}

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
    const double interval = (beats.back() - beats.front()) / static_cast<double>(beats.size() - 1);
    if (!(interval > 0))
        return out;
    const double perBeat = width * interval / visibleSec;
    const std::size_t stride = perBeat >= 7 ? 1 : perBeat >= 2 ? 4 : 16;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        const double t = beats[i];
        if (t < startSec - interval || t > startSec + visibleSec)
            continue;
        if (i % stride != 0)
            continue;
        out.push_back({secondsToX(t, startSec, visibleSec, width), i % 4 == 0});
    }
    return out;
}

void drawBeats(QPainter& p, QSizeF size, const std::vector<double>& beats, double startSec,
               double visibleSec) {
    const double h = size.height();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    for (const BeatLine& b : beatLines(beats, size.width(), startSec, visibleSec)) {
        p.setPen(QPen(QColor::fromRgbF(1, 1, 1, b.downbeat ? 0.3f : 0.12f), b.downbeat ? 0.9 : 0.5));
        p.drawLine(QPointF(b.x, 10), QPointF(b.x, h - 10));
        if (b.downbeat) {
            p.setPen(Qt::NoPen);
            p.setBrush(kRed);
            p.drawEllipse(QRectF(b.x - 2, 1, 4, 5));
            p.setBrush(Qt::NoBrush);
        }
    }
    p.restore();
}

std::vector<GridLine> gridLines(double width, double startSec, double visibleSec, double bpm,
                                double beatOneSeconds) {
    std::vector<GridLine> out;
    if (!(bpm > 0))
        return out;
    const double interval = 60.0 / bpm;
    const double first = std::max(beatOneSeconds, 0.0);
    const long long k0 =
        first < startSec ? static_cast<long long>(std::ceil((startSec - first) / interval)) : 0;
    const double end = startSec + visibleSec;
    if (first + static_cast<double>(k0) * interval > end)
        return out;
    for (long long k = k0; k <= k0 + 4096; ++k) {
        const double t = first + static_cast<double>(k) * interval;
        if (t > end)
            break;
        if (t < startSec)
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
    for (const GridLine& g : gridLines(size.width(), startSec, visibleSec, bpm, beatOneSeconds)) {
        p.setPen(QPen(QColor::fromRgbF(1, 1, 1, g.barLine ? 0.25f : 0.1f), g.barLine ? 0.8 : 0.4));
        p.drawLine(QPointF(g.x, 12), QPointF(g.x, h - 12));
        p.setPen(Qt::NoPen);
        p.setBrush(g.barLine ? kRed : QColor::fromRgbF(1, 1, 1, 0.55f));
        p.drawEllipse(QRectF(g.x - 2, 1, 4, 5));
        p.setBrush(Qt::NoBrush);
        if (g.barLine) {
            p.setPen(QColor::fromRgbF(1, 1, 1, 0.7f));
            const QString label = QString::number(g.index / 4 + 1);
            QRectF box(g.x + 4 - 20, 9 - 8, 40, 16);
            p.drawText(box, Qt::AlignCenter, label);
        }
    }
    p.restore();
}

} // namespace WaveformRenderer
