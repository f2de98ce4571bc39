/*
 * Shows a zoomable window of a track's waveform and turns pointer, wheel and pinch input into
 * scroll, zoom, seek and beat-one changes. Setters store the owner's inputs and request a repaint.
 * Painting and hit testing both take the window from visibleSeconds and computedScrollSeconds, so
 * a click lands on what is drawn there. A zoom made in the view passes through setZoomFromView,
 * which signals the owner; setZoom stays silent. Wheel and pinch share pinchAnchor_, so a pinch
 * continues from the zoom the wheel left.
 */
#include "App/Player/WaveformView.h"

#include "App/Player/PlayerFormat.h"
#include "App/Player/ScrollWheelHandler.h"
#include "App/Shared/Icons.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSettings>
#include <QToolButton>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace {

const QColor kOrange(255, 149, 0);
const QColor kRed(255, 59, 48);

// A triangle pointing down, filling the rectangle.
void fillTriangle(QPainter& p, const QRectF& r, const QColor& color) {
    QPainterPath path;
    path.moveTo(r.center().x(), r.bottom());
    path.lineTo(r.topLeft());
    path.lineTo(r.topRight());
    path.closeSubpath();
    p.fillPath(path, color);
}

} // namespace

WaveformView::WaveformView(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(110);
    setMouseTracking(false);
    setAttribute(Qt::WA_AcceptTouchEvents);
    // With this attribute Qt does not erase the background first, so paintEvent has to cover the
    // whole rectangle, corners included.
    setAttribute(Qt::WA_OpaquePaintEvent);

    // The style switch in the top-right corner; the choice persists for every waveform view.
    auto* switcher = new QWidget(this);
    auto* row = new QHBoxLayout(switcher);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    styleButtons_ = new QButtonGroup(this);
    styleButtons_->setExclusive(true);
    const struct {
        WaveformStyle style;
        const char* symbol;
        const char* tip;
    } styles[] = {{WaveformStyle::spectrum, "waveform", QT_TR_NOOP("Spectrum")},
                  {WaveformStyle::stacked, "chart.bar.fill", QT_TR_NOOP("Stacked bands")}};
    for (const auto& s : styles) {
        auto* b = new QToolButton;
        b->setCheckable(true);
        b->setIcon(Icons::symbol(s.symbol));
        b->setToolTip(tr(s.tip));
        b->setFixedWidth(42);
        b->setChecked(style() == s.style);
        // The enum value doubles as the button id, which lets the click handler cast the id
        // straight back to a style.
        styleButtons_->addButton(b, static_cast<int>(s.style));
        row->addWidget(b);
    }
    connect(styleButtons_, &QButtonGroup::idClicked, this, [this](int id) {
        // Only the setting is written: style() reads it back at each paint, so no member has to be
        // kept in step.
        QSettings().setValue(kStyleKey, WaveformRenderer::styleName(static_cast<WaveformStyle>(id)));
        update();
    });
    switcher->setFixedWidth(84);
    switcher->adjustSize();
    switcher->move(width() - 84 - 6, 6);
    switcher->setObjectName(QStringLiteral("styleSwitch"));
}

void WaveformView::setData(const KestruneCore::WaveformData& data) {
    data_ = data;
    update();
}

void WaveformView::setDurationSeconds(double seconds) {
    durationSeconds_ = seconds;
    update();
}

void WaveformView::setPlayheadSeconds(double seconds) {
    if (playheadSeconds_ == seconds)
        return;
    playheadSeconds_ = seconds;
    update();
}

void WaveformView::setBeatOneSeconds(double seconds) {
    beatOneSeconds_ = seconds;
    update();
}

void WaveformView::setBPM(std::optional<double> bpm) {
    bpm_ = bpm;
    update();
}

void WaveformView::setBeats(const std::vector<double>& beats) {
    beats_ = beats;
    update();
}

void WaveformView::setPlaying(bool playing) {
    playing_ = playing;
    update();
}

void WaveformView::setZoom(double zoom) {
    zoom_ = zoom;
    pinchAnchor_ = zoom;
    update();
}

void WaveformView::setStatus(Status status) {
    if (status_ == status)
        return;
    status_ = status;
    update();
}

QString WaveformView::statusText() const {
    switch (status_) {
    case Status::loading:
        return tr("Loading waveform\u2026");
    case Status::failed:
        return tr("The waveform could not be read from this file.");
    case Status::shown:
        break;
    }
    return {};
}

WaveformStyle WaveformView::style() const {
    return WaveformRenderer::styleFromString(
        QSettings().value(kStyleKey, QStringLiteral("spectrum")).toString());
}

// Zoom divides the duration: 240 s at zoom 4 shows 60 s. A zoom below 1 counts as 1, and without a
// duration the window is 0.
double WaveformView::visibleSeconds() const {
    return durationSeconds_ > 0 ? durationSeconds_ / std::max(zoom_, 1.0) : 0;
}

// The latest start is the duration less the window: 240 s with 60 s visible stops at 180 s. A
// window as long as the track leaves only 0.
double WaveformView::clampScroll(double value, double visible) const {
    return std::max(0.0, std::min(value, std::max(0.0, durationSeconds_ - visible)));
}

double WaveformView::computedScrollSeconds() const {
    if (!(durationSeconds_ > 0))
        return 0;
    const double visible = visibleSeconds();
    // While playing above zoom 1.05 the playhead is held 30% into the window: at 100 s with 30 s
    // visible, the start is 91 s. Near the ends the clamp wins, so at 5 s the start is 0 rather
    // than -4. Otherwise the stored scroll applies.
    const double start =
        playing_ && zoom_ > 1.05 ? playheadSeconds_ - visible * kPlayheadAnchorFraction : scrollSeconds_;
    return clampScroll(start, visible);
}

void WaveformView::setZoomFromView(double zoom) {
    if (zoom_ == zoom)
        return;
    zoom_ = zoom;
    update();
    emit zoomChanged(zoom);
}

void WaveformView::zoomStep(double deltaY, double factor) {
    const double z = std::min(std::max(std::pow(1.2, deltaY * factor) * zoom_, 1.0), kMaxZoom);
    if (std::fabs(z - zoom_) > 0.001)
        setZoomFromView(z);
    pinchAnchor_ = z;
}

void WaveformView::handleScrollWheel(const ScrollWheelDeltas& d) {
    if (d.commandHeld) {
        zoomStep(d.dy, d.precise ? 0.08 : 0.5);
    } else if (d.precise) {
        const double delta = std::fabs(d.dx) > 0.5 ? d.dx : d.dy;
        if (delta == 0)
            return;
        const double visible = visibleSeconds();
        // The delta is scaled by the seconds per pixel, reversed and sped up by 1.5: with 60 s
        // over 800 pixels, a delta of 10 moves the start by -1.125 s. The floor of 1 keeps a zero
        // width from dividing.
        scrollSeconds_ =
            clampScroll(scrollSeconds_ + (visible / std::max(width(), 1)) * delta * -1.5, visible);
        update();
    } else {
        zoomStep(d.dy, 0.5);
    }
}

// The magnification multiplies the zoom at the start of the pinch, not the current one. Changes up
// to 0.05 are held back, but slow movement still adds up because the anchor stays put until the
// end.
void WaveformView::handlePinch(double magnification, bool ended) {
    const double candidate = std::min(std::max(magnification * pinchAnchor_, 1.0), kMaxZoom);
    if (std::fabs(candidate - zoom_) > 0.05)
        setZoomFromView(candidate);
    if (ended)
        pinchAnchor_ = zoom_;
}

void WaveformView::wheelEvent(QWheelEvent* event) {
    handleScrollWheel(ScrollWheelDeltas::from(*event));
    // Consumed: the views around the waveform do not scroll with it.
    event->accept();
}

bool WaveformView::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QRectF marker = beatOneMarkerRect();
        if (!marker.isNull() && marker.contains(help->pos()))
            QToolTip::showText(help->globalPos(), beatOneToolTip(), this, marker.toAlignedRect());
        else
            QToolTip::hideText();
        return true;
    }
    if (event->type() == QEvent::NativeGesture) {
        auto* g = static_cast<QNativeGestureEvent*>(event);
        switch (g->gestureType()) {
        case Qt::BeginNativeGesture:
            pinchMagnification_ = 1;
            return true;
        case Qt::ZoomNativeGesture:
            // Each gesture event carries a relative change, so the steps are multiplied together:
            // two of 0.1 make 1.21, the running total handlePinch expects.
            pinchMagnification_ *= 1 + g->value();
            handlePinch(pinchMagnification_, false);
            return true;
        case Qt::EndNativeGesture:
            handlePinch(pinchMagnification_, true);
            return true;
        default:
            break;
        }
    }
    return QWidget::event(event);
}

QString WaveformView::beatOneToolTip() {
    return tr("Beat 1 \u2014 drag onto the first kick. Zoom in for precision.");
}

QRectF WaveformView::beatOneMarkerRect() const {
    const double visible = visibleSeconds();
    const double start = computedScrollSeconds();
    // The second of slack on each side matches the test in paintEvent, so the handle can be
    // grabbed whenever the marker is painted. Callers check for the null rectangle.
    if (!(beatOneSeconds_ >= start - 1 && beatOneSeconds_ <= start + visible + 1))
        return {};
    const double x = WaveformRenderer::secondsToX(beatOneSeconds_, start, visible, width());
    // Only the handle at the top: a click anywhere else on the line seeks like any other click.
    return QRectF(x - 7, 0, 14, kBeatOneHandleHeight);
}

// Turns a pixel back into a time: 200 pixels into an 800-pixel strip showing 60 s from 60 s gives
// 75 s. The signal goes out at each move of a drag, not just at its end.
void WaveformView::moveBeatOne(double x) {
    const double seconds = computedScrollSeconds() + x * visibleSeconds() / std::max(width(), 1);
    beatOneSeconds_ = std::clamp(seconds, 0.0, std::max(durationSeconds_, 0.0));
    update();
    emit beatOneChanged(beatOneSeconds_);
}

void WaveformView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    dragOrigin_ = event->position();
    dragStartScroll_ = scrollSeconds_;
    // The marker is tested first because its handle lies over the area that pans and seeks.
    const QRectF marker = beatOneMarkerRect();
    if (!marker.isNull() && marker.contains(event->position())) {
        drag_ = Drag::marker;
        moveBeatOne(event->position().x());
    } else {
        drag_ = Drag::pan;
    }
}

void WaveformView::mouseMoveEvent(QMouseEvent* event) {
    if (drag_ == Drag::marker) {
        moveBeatOne(event->position().x());
    } else if (drag_ == Drag::pan && !playing_) {
        const double tx = event->position().x() - dragOrigin_.x();
        const double visible = visibleSeconds();
        // Measured from the press rather than the previous event, so rounding and clamping do not
        // build up: 100 pixels to the right at 60 s per 800 pixels takes a start of 60 s to 52.5
        // s.
        scrollSeconds_ = clampScroll(dragStartScroll_ - tx * visible / std::max(width(), 1), visible);
        update();
    }
}

void WaveformView::mouseReleaseEvent(QMouseEvent* event) {
    const Drag drag = drag_;
    drag_ = Drag::none;
    if (drag != Drag::pan || event->button() != Qt::LeftButton)
        return;
    // A pan that ends less than 3 pixels from its origin counts as a click. A marker drag has
    // already returned, so it does not seek.
    const QPointF moved = event->position() - dragOrigin_;
    if (std::hypot(moved.x(), moved.y()) < 3)
        emit seekRequested(computedScrollSeconds() +
                           visibleSeconds() * event->position().x() / std::max(width(), 1));
}

void WaveformView::paintEvent(QPaintEvent*) {
    // Repositioned here because the constructor placed the switch for the width the widget had
    // then.
    if (auto* switcher = findChild<QWidget*>(QStringLiteral("styleSwitch")))
        switcher->move(width() - 84 - 6, 6);
    const QSizeF size(width(), height());
    const double visible = visibleSeconds();
    const double start = computedScrollSeconds();
    QPainter p(this);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 6, 6);
    // Filled before the clip is set, so the corners outside the rounded shape take the window's
    // colour.
    p.fillRect(rect(), palette().color(QPalette::Window));
    p.setClipPath(clip);
    p.fillRect(rect(), QColor::fromRgbF(0.03f, 0.03f, 0.045f));

    WaveformRenderer::drawWaveform(p, size, data_, durationSeconds_, style(), start, visible);
    if (const QString text = statusText(); !text.isEmpty()) {
        p.setPen(status_ == Status::failed ? QColor(255, 159, 10) : QColor::fromRgbF(1, 1, 1, 0.7f));
        p.drawText(QRectF(rect()), Qt::AlignCenter | Qt::TextWordWrap, text);
    }
    // Detected beats take precedence; the computed grid needs a positive tempo and a zoom of at
    // least 4.
    if (!beats_.empty())
        WaveformRenderer::drawBeats(p, size, beats_, start, visible);
    else if (bpm_ && *bpm_ > 0 && zoom_ >= 4)
        WaveformRenderer::drawBeatGrid(p, size, start, visible, *bpm_, beatOneSeconds_);

    p.setRenderHint(QPainter::Antialiasing);
    auto xOf = [&](double t) { return WaveformRenderer::secondsToX(t, start, visible, size.width()); };
    if (beatOneSeconds_ >= start - 1 && beatOneSeconds_ <= start + visible + 1) {
        const double x = xOf(beatOneSeconds_);
        QColor bar = kOrange;
        bar.setAlphaF(0.85f);
        p.fillRect(QRectF(x - 1, 0, 2, size.height()), bar);
        fillTriangle(p, QRectF(x - 7, 0, 14, 9), kOrange);
    }
    if (playheadSeconds_ >= start - 0.001 && playheadSeconds_ <= start + visible + 0.001) {
        const double x = xOf(playheadSeconds_);
        QColor bar = kRed;
        bar.setAlphaF(0.95f);
        p.fillRect(QRectF(x - 0.75, 0, 1.5, size.height()), bar);
        fillTriangle(p, QRectF(x - 5, 0, 10, 6), kRed);
    }
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A font sized in pixels reports -1 points, which the floor of 7 also covers.
    mono.setPointSizeF(std::max(7.0, font().pointSizeF() * 0.8));
    p.setFont(mono);
    // Secondary text on the strip's own dark ground, whatever the window's palette.
    p.setPen(QColor::fromRgbF(1, 1, 1, 0.6f));
    const QRectF labels(6, 0, size.width() - 12, size.height() - 2);
    p.drawText(labels, Qt::AlignLeft | Qt::AlignBottom, PlayerFormat::time(start));
    p.drawText(labels, Qt::AlignRight | Qt::AlignBottom, PlayerFormat::time(start + visible));
    // The border is drawn last and unclipped; its quarter-pixel inset keeps the half-pixel pen
    // inside the widget.
    p.setClipping(false);
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.3f * 0.6f);
    p.setPen(QPen(border, 0.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 6, 6);
}
