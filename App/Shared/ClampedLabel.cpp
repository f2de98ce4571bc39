/*
 * Wraps text into a limited number of lines and paints them itself. visibleLines() does the whole
 * layout, and both heightForWidth() and paintEvent() call it, so the height asked for matches the
 * lines drawn at the same width. No layout is kept between calls.
 */
#include "App/Shared/ClampedLabel.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

// At least one line, because a limit of 0 would never meet the cut-off test in visibleLines() and
// the text would run on unlimited.
ClampedLabel::ClampedLabel(const QString& text, int maxLines, QWidget* parent)
    : QWidget(parent), text_(text), maxLines_(std::max(1, maxLines)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    QSizePolicy p = sizePolicy();
    p.setHeightForWidth(true);
    setSizePolicy(p);
}

void ClampedLabel::setText(const QString& text) {
    if (text == text_)
        return;
    text_ = text;
    updateGeometry();
    update();
}

QStringList ClampedLabel::visibleLines(int width) const {
    QStringList out;
    if (text_.isEmpty() || width <= 0)
        return out;
    const QFontMetrics fm(font());
    QString flat = text_;
    // QTextLayout breaks a line at this separator, not at a newline character.
    flat.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(flat, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // With a limit of 2, the second pass finds 1 + 1 == 2 and takes all the remaining text,
        // later paragraphs included.
        if (out.size() + 1 == maxLines_) {
            // The last allowed line takes the rest, elided to fit.
            QString rest = flat.mid(line.textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            const QString elided = fm.elidedText(rest, Qt::ElideRight, width);
            out << elided;
            break;
        }
        out << flat.mid(line.textStart(), line.textLength()).remove(QChar::LineSeparator).trimmed();
    }
    layout.endLayout();
    return out;
}

int ClampedLabel::heightForWidth(int width) const {
    // Empty text still takes the height of one line.
    const int lines = std::max<int>(1, static_cast<int>(visibleLines(width).size()));
    return lines * QFontMetrics(font()).lineSpacing();
}

QSize ClampedLabel::sizeHint() const {
    const QFontMetrics fm(font());
    const int w = std::min(fm.horizontalAdvance(text_) + 2, 600);
    return {w, heightForWidth(w)};
}

QSize ClampedLabel::minimumSizeHint() const {
    return {40, QFontMetrics(font()).lineSpacing()};
}

void ClampedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    p.setFont(font());
    const QFontMetrics fm(font());
    // drawText() places the baseline at y, so the first line starts one ascent down.
    int y = fm.ascent();
    for (const QString& line : visibleLines(width())) {
        p.drawText(0, y, line);
        y += fm.lineSpacing();
    }
}
