/*
 * Draws twelve fading spokes and advances them one step every 80 ms, about one turn a second. The
 * timer runs only between the show and hide events, so a hidden spinner causes no wakeups. The
 * drawing is static and takes the step as an argument, which lets another widget run its own timer
 * and share the look.
 */
#include "App/Inspector/ActivitySpinner.h"

#include <QPainter>
#include <QTimerEvent>

#include "App/Inspector/InspectorStyle.h"

ActivitySpinner::ActivitySpinner(int side, QWidget* parent) : QWidget(parent) {
    setFixedSize(side, side);
}

void ActivitySpinner::paint(QPainter& painter, const QPointF& centre, double radius, int step) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(centre);
    for (int i = 0; i < 12; ++i) {
        QColor c = InspectorStyle::secondary();
        // Opacity climbs from 0.15 at spoke `step` to 0.85 at the spoke just before it; adding 12
        // keeps the remainder from going negative. At step 3, spoke 3 gives 0/11 and spoke 2 gives
        // 11/11.
        c.setAlphaF(static_cast<float>(0.15 + 0.7 * ((i - step + 12) % 12) / 11.0));
        painter.setPen(QPen(c, std::max(1.5, radius / 4), Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -radius), QPointF(0, -radius / 2));
        painter.rotate(30.0);
    }
    painter.restore();
}

void ActivitySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()).center(), width() / 2.0 - 1, step_);
}

void ActivitySpinner::showEvent(QShowEvent* event) {
    // A second show event must not start a second timer, whose id would overwrite the first.
    if (!timer_)
        timer_ = startTimer(80);
    QWidget::showEvent(event);
}

void ActivitySpinner::hideEvent(QHideEvent* event) {
    if (timer_) {
        killTimer(timer_);
        timer_ = 0;
    }
    QWidget::hideEvent(event);
}

void ActivitySpinner::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_)
        return QWidget::timerEvent(event);
    step_ = (step_ + 1) % 12;
    update();
}
