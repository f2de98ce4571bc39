/*
 * Draws the rounded frame that cards sit in and builds the small text, symbol and progress pieces
 * that fill it. A card keeps its header in an outer layout and hands out an inner one, so clear()
 * can empty the content without touching the title. The helpers return widgets or layouts without
 * a parent, and the caller must place them in a layout that gives them one. Colours and fonts are
 * computed from the application's settings at the moment of the call.
 */
#include "App/USB/USBCard.h"

#include "App/Shared/GradeStyle.h"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QVBoxLayout>

#include "App/Shared/Icons.h"

USBCard::USBCard(const QString& header, QWidget* parent) : QFrame(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    auto* row = new QHBoxLayout;
    row->addWidget(USBStyle::label(header, USBStyle::Font::caption, USBStyle::secondary(), true));
    row->addStretch();
    layout->addLayout(row);
    body_ = new QVBoxLayout;
    body_->setContentsMargins(0, 0, 0, 0);
    body_->setSpacing(12);
    layout->addLayout(body_);
    // A vertical policy of Maximum makes the size hint the upper limit, so a card in a tall column
    // keeps to its content instead of stretching.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

void USBCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.5f);
    QPainterPath path;
    // The half-pixel inset centres the one-pixel outline on the edge pixels: in a 200-pixel-wide
    // card the path runs from 0.5 to 199.5, and no half of the line is cut off at the border.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.fillPath(path, fill);
    p.setPen(QPen(palette().color(QPalette::Mid), 1));
    p.drawPath(path);
}

namespace USBStyle {

// Scales the application font by role: with a base of 10 points, title3 gives 14 and caption 8.5.
// Headline is demi-bold whatever `semibold` says; the flag can add weight but not take it away.
QFont font(Font role, bool semibold) {
    QFont f = QApplication::font();
    // pointSizeF() is -1 for a font set in pixels, and scaling that would give an invalid size, so
    // 10 points stand in.
    const double base = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    switch (role) {
    case Font::title3:
        f.setPointSizeF(base * 1.4);
        break;
    case Font::headline:
        f.setPointSizeF(base * 1.05);
        f.setWeight(QFont::DemiBold);
        break;
    case Font::callout:
        f.setPointSizeF(base);
        break;
    case Font::subheadline:
        f.setPointSizeF(base * 0.95);
        break;
    case Font::caption:
        f.setPointSizeF(base * 0.85);
        break;
    case Font::caption2:
        f.setPointSizeF(base * 0.8);
        break;
    }
    if (semibold)
        f.setWeight(QFont::DemiBold);
    return f;
}

QLabel* label(const QString& text, Font role, const QColor& color, bool semibold) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font(role, semibold));
    // The default QColor is invalid and leaves the label with its inherited text colour.
    if (color.isValid()) {
        QPalette pal = l->palette();
        pal.setColor(QPalette::WindowText, color);
        l->setPalette(pal);
    }
    return l;
}

QWidget* symbolLabel(const char* symbol, const QColor& symbolColor, const QString& text, Font role,
                     const QColor& textColor) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel;
    // The symbol is as tall as one line of the text's font and aligned to the top, so it stays
    // beside the first line when the text wraps.
    const int size = QFontMetrics(font(role)).height();
    icon->setPixmap(Icons::symbol(symbol, symbolColor).pixmap(size, size));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* t = label(text, role, textColor);
    t->setWordWrap(true);
    // USBCompatibilityCard finds the text label by this name to change it later, so the name must
    // stay in step with that lookup.
    t->setObjectName(QStringLiteral("text"));
    row->addWidget(t, 1);
    return w;
}

QWidget* errorLabel(const QString& text) {
    auto* e = symbolLabel("exclamationmark.triangle.fill", orange(), text, Font::callout, orange());
    e->setObjectName(QStringLiteral("error"));
    return e;
}

QColor secondary() {
    QColor c = QApplication::palette().color(QPalette::WindowText);
    c.setAlphaF(0.62f);
    return c;
}
QColor tertiary() {
    QColor c = QApplication::palette().color(QPalette::WindowText);
    c.setAlphaF(0.42f);
    return c;
}
QColor green() {
    return GradeStyle::green();
}
QColor blue() {
    return GradeStyle::blue();
}
QColor orange() {
    return GradeStyle::orange();
}
QColor red() {
    return GradeStyle::red();
}
QColor yellow() {
    return GradeStyle::yellow();
}

QHBoxLayout* busyRow(const QString& text, const QColor& textColor) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* spinner = new QProgressBar;
    // An equal minimum and maximum of 0 puts the bar in its indeterminate, moving state.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(60);
    spinner->setMaximumHeight(10);
    spinner->setTextVisible(false);
    row->addWidget(spinner);
    row->addWidget(label(text, Font::callout, textColor));
    return row;
}

void clear(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        // Later: the widget may be the button whose click brought the change.
        if (QWidget* w = item->widget()) {
            // Deletion waits for the event loop, so the widget is hidden and detached now;
            // otherwise it would still be among the parent's children while the new content is
            // being added.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        } else if (QLayout* l = item->layout())
            clear(l);
        // Deleting a widget's item leaves the widget alone, which is why it is handled above. For
        // a nested layout the item is the layout itself, already emptied by the recursive call.
        delete item;
    }
}

// The window must already have a layout. If that layout has no height that depends on width, its
// answer is of no use and the minimum height wins.
void fitToWrappedText(QWidget& window, int width) {
    QLayout* layout = window.layout();
    layout->activate();
    window.resize(width, std::max(layout->totalHeightForWidth(width), layout->totalMinimumSize().height()));
}

} // namespace USBStyle
