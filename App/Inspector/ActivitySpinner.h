#pragma once

#include <QWidget>

// A small indeterminate activity indicator: twelve spokes turning while the widget is shown.
class ActivitySpinner : public QWidget {
    Q_OBJECT
public:
    explicit ActivitySpinner(int side = 16, QWidget* parent = nullptr);
    // Draws the spokes centred on `centre`, for widgets that paint the spinner themselves.
    static void paint(QPainter& painter, const QPointF& centre, double radius, int step);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    int timer_ = 0;
    int step_ = 0;
};
