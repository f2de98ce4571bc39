#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>

class QVBoxLayout;
class QHBoxLayout;
class QLayout;

// The frame the dashboard's cards share: a column with 12 points between items and 16 of
// padding on a rounded rectangle (radius 12) in the window colour at half opacity, outlined in
// the separator colour, headed by a small capital title.
class USBCard : public QFrame {
    Q_OBJECT
public:
    explicit USBCard(const QString& header, QWidget* parent = nullptr);
    // The part under the header, which the card fills anew when its inputs change.
    QVBoxLayout* body() const { return body_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* body_;
};

// Text and colour helpers of the USB views. Every label shows its text as plain text: drive
// names, file names and error texts are data and never markup.
namespace USBStyle {
enum class Font { title3, headline, callout, subheadline, caption, caption2 };
QFont font(Font role, bool semibold = false);
QLabel* label(const QString& text, Font role, const QColor& color = QColor(), bool semibold = false);
// A row of a coloured symbol and a wrapped text.
QWidget* symbolLabel(const char* symbol, const QColor& symbolColor, const QString& text, Font role,
                     const QColor& textColor = QColor());
// The orange warning row that shows a job's error.
QWidget* errorLabel(const QString& text);
QColor secondary();
QColor tertiary();
QColor green();
QColor blue();
QColor orange();
QColor red();
QColor yellow();
// A row of a small indeterminate progress bar and a text, 10 points apart.
QHBoxLayout* busyRow(const QString& text, const QColor& textColor = QColor());
// Removes and deletes every item and widget of `layout`.
void clear(QLayout* layout);
// Sizes a window so that its wrapped texts get the height they need at `width`.
void fitToWrappedText(QWidget& window, int width);
} // namespace USBStyle
