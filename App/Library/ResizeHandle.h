#pragma once

#include <functional>
#include <optional>

#include <QPointF>
#include <QWidget>

// The draggable edge between two columns of the library tab: six points wide, clear but for a
// hair-line in its middle, the whole width taking the pointer. A press that moves less than ten
// points changes nothing; after that every move gives the column the width it had when the drag
// began plus the pointer's whole way since the press (mirrored for a column on the right),
// clamped to the column's range, so that the width follows the pointer and a drag out and back
// restores it exactly. Widths are only clamped while dragging.
class ResizeHandle : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 6;
    static constexpr double kDragThreshold = 10;

    struct Range {
        int lower = 0;
        int upper = 0;
    };

    // `current` reads the column's width; `apply` receives each new width. `invert`: the column lies
    // after the handle, so moving the pointer left widens it.
    ResizeHandle(Range range, bool invert, std::function<int()> current, std::function<void(int)> apply,
                 QWidget* parent = nullptr);

    // The column's width when the drag under way began; none outside a drag.
    std::optional<int> dragStart() const { return dragStart_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Range range_;
    bool invert_;
    std::function<int()> current_;
    std::function<void(int)> apply_;
    // Where the press was, in screen coordinates: the handle itself moves as its column changes.
    std::optional<QPointF> pressedAt_;
    std::optional<int> dragStart_;
};
