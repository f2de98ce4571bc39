/*
 * Shows one track's cover, loading it off the GUI thread and painting a spinner meanwhile.
 * setTrack records the id, clears the old result and starts the load; the callback stores the
 * picture, stops the spinner timer and emits loaded(). The id travels with the result, so a load
 * that finishes after the selection has moved on is recognised and ignored. Painting reads only
 * image_ and didLoad_, so each change to them is followed by update().
 */
#include "App/Inspector/ArtworkView.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimerEvent>

#include "App/Inspector/ActivitySpinner.h"
#include "App/Inspector/ArtworkLoader.h"
#include "App/Inspector/InspectorStyle.h"
#include "App/Shared/OffThread.h"
#include "App/Shared/Icons.h"

using namespace KestruneCore;

ArtworkView::ArtworkView(int size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(size_, size_);
}

ArtworkView::State ArtworkView::state() const {
    if (image_)
        return State::picture;
    // No picture can mean two things; didLoad_ tells a finished load without a result from one
    // still pending.
    return didLoad_ ? State::noPicture : State::loading;
}

void ArtworkView::forgetTrack() {
    trackID_.reset();
    image_.reset();
    didLoad_ = false;
    update();
}

void ArtworkView::setTrack(const Track& track) {
    if (trackID_ == track.id)
        return;
    trackID_ = track.id;
    didLoad_ = false;
    image_.reset();
    // A timer still running from a previous load is reused, so quick selection changes don't stack
    // timers.
    if (!spinnerTimer_)
        spinnerTimer_ = startTimer(80);
    update();
    // The work function captures copies of the id and path, not the widget, so it reads no member
    // that the GUI thread may be changing.
    runOffThread(
        this, [id = track.id, path = track.url()] { return std::make_pair(id, ArtworkLoader::load(path)); },
        [this](const std::pair<KestruneSupport::UUID, std::optional<QImage>>& result) {
            // Returning here also leaves the spinner running, since the load for the current track
            // is still to report.
            if (result.first != trackID_)
                return;
            image_ = result.second;
            didLoad_ = true;
            if (spinnerTimer_) {
                killTimer(spinnerTimer_);
                spinnerTimer_ = 0;
            }
            update();
            emit loaded();
        });
}

void ArtworkView::timerEvent(QTimerEvent* event) {
    if (event->timerId() != spinnerTimer_)
        return QWidget::timerEvent(event);
    spinnerStep_ = (spinnerStep_ + 1) % 12;
    update();
}

void ArtworkView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF square(0, 0, size_, size_);
    QPainterPath clip;
    clip.addRoundedRect(square, 6, 6);
    painter.setClipPath(clip);
    if (image_) {
        // Fill the square keeping the aspect ratio; what overflows is cut off.
        const QSizeF scaled = QSizeF(image_->size()).scaled(square.size(), Qt::KeepAspectRatioByExpanding);
        // Centres the scaled picture: in an 88 pixel square a 200 by 100 image becomes 176 by 88
        // and starts at x = -44, losing 44 pixels on either side.
        const QRectF target((size_ - scaled.width()) / 2, (size_ - scaled.height()) / 2, scaled.width(),
                            scaled.height());
        painter.drawImage(target, *image_);
    } else {
        painter.fillRect(square, palette().color(QPalette::Button));
        const QPointF centre = square.center();
        if (!didLoad_) {
            ActivitySpinner::paint(painter, centre, 8, spinnerStep_);
        } else {
            // Converts points to pixels at 96 dpi: a side of 88 gives 30.8 points, about 41
            // pixels.
            const double side = symbolPointSize() * 4.0 / 3.0;
            const QIcon note = Icons::symbol("music.note", InspectorStyle::tertiary());
            const QRectF box(centre.x() - side / 2, centre.y() - side / 2, side, side);
            note.paint(&painter, box.toRect());
        }
    }
    painter.setClipping(false);
    QColor border = InspectorStyle::secondary();
    border.setAlphaF(0.15f);
    painter.setPen(QPen(border, 0.5));
    painter.setBrush(Qt::NoBrush);
    // Insetting by half the pen's 0.5 width keeps the whole stroke inside the widget.
    painter.drawRoundedRect(square.adjusted(0.25, 0.25, -0.25, -0.25), 6, 6);
}
