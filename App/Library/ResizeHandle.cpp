/*
 * Turns left-button drags into column widths through two callbacks. The press stores the pointer's
 * place, the first move past the threshold reads the width once through current_, and each later
 * move passes apply_ a width worked out from those two anchors alone. The release clears both.
 */
#include "App/Library/ResizeHandle.h"

#include <algorithm>
#include <cmath>

#include <QMouseEvent>
#include <QPainter>

ResizeHandle::ResizeHandle(Range range, bool invert, std::function<int()> current,
                           std::function<void(int)> apply, QWidget* parent)
    : QWidget(parent), range_(range), invert_(invert), current_(std::move(current)),
      apply_(std::move(apply)) {
    setFixedWidth(kWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    setCursor(Qt::SplitHCursor);
}

void ResizeHandle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor line = palette().color(QPalette::Mid);
    painter.setPen(line);
    const int x = width() / 2;
    painter.drawLine(x, 0, x, height());
}

void ResizeHandle::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    pressedAt_ = event->globalPosition();
    event->accept();
}

void ResizeHandle::mouseMoveEvent(QMouseEvent* event) {
    if (!pressedAt_)
        return QWidget::mouseMoveEvent(event);
    const QPointF translation = event->globalPosition() - *pressedAt_;
    if (!dragStart_) {
        if (std::hypot(translation.x(), translation.y()) < kDragThreshold)
            return;
        dragStart_ = current_();
    }
    // With a start of 200, a range of 150 to 400 and invert_ set, a pointer 30 to the left gives
    // 230; 80 to the right gives 120, clamped to 150.
    const double wanted = *dragStart_ + (invert_ ? -1.0 : 1.0) * translation.x();
    const int width = static_cast<int>(std::lround(
        std::min(std::max(wanted, static_cast<double>(range_.lower)), static_cast<double>(range_.upper))));
    apply_(width);
    event->accept();
}

void ResizeHandle::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    pressedAt_.reset();
    dragStart_.reset();
    event->accept();
}
