#pragma once

#include <QWidget>

// Plain text wrapped to the widget's width and cut after `maxLines` lines, the last one ending
// in an ellipsis when text remains (QLabel has no line limit). Data is never read as markup.
class ClampedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ClampedLabel(const QString& text = {}, int maxLines = 1, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return text_; }
    int maxLines() const { return maxLines_; }
    // The lines drawn at the current width (at most maxLines), for tests and layout.
    QStringList visibleLines() const { return visibleLines(width()); }
    QStringList visibleLines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    int maxLines_;
};
