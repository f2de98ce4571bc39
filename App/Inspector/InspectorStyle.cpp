/*
 * Supplies the fonts, colours and small row widgets the inspector is built from, all derived from
 * the application's current font and palette. Colours are read afresh on each call, but a label
 * keeps the one it was built with, so it must be rebuilt or recoloured after a theme change. The
 * widget functions return objects without a parent; the caller owns them until a layout or parent
 * takes them. clearLayout undoes such a build so that a column can be filled again.
 */
#include "App/Inspector/InspectorStyle.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QPalette>

namespace InspectorStyle {

QFont font(TextStyle style, bool monospaced, QFont::Weight weight) {
    QFont f = QApplication::font();
    // pointSizeF is -1 for a font sized in pixels, and scaling that would give an invalid size, so
    // 10 points stands in. With that base caption2 is 7.8 points and title2 is 15.5.
    const double base = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    double scale = 1.0;
    switch (style) {
    case TextStyle::caption:
        scale = 0.85;
        break;
    case TextStyle::caption2:
        scale = 0.78;
        break;
    case TextStyle::callout:
        scale = 0.95;
        break;
    case TextStyle::headline:
        scale = 1.0;
        // Sets a lower bound: a headline asked for as Normal becomes DemiBold, while Bold stays
        // Bold.
        weight = std::max(weight, QFont::DemiBold);
        break;
    case TextStyle::title2:
        scale = 1.55;
        break;
    case TextStyle::title3:
        scale = 1.3;
        break;
    }
    f.setPointSizeF(base * scale);
    f.setWeight(weight);
    if (monospaced) {
        f.setFamilies({QStringLiteral("monospace")});
        // The hint and the fixed pitch guide Qt's substitute when no family called "monospace" is
        // found.
        f.setStyleHint(QFont::Monospace);
        f.setFixedPitch(true);
    }
    return f;
}

QColor primary() {
    return QApplication::palette().color(QPalette::WindowText);
}

QColor secondary() {
    QColor c = primary();
    c.setAlphaF(0.68f);
    return c;
}

QColor tertiary() {
    QColor c = primary();
    c.setAlphaF(0.45f);
    return c;
}

QLabel* label(const QString& text, TextStyle style, const QColor& color, QFont::Weight weight) {
    auto* l = new QLabel(text);
    // Keeps text that looks like markup, which tags and file names may contain, from being
    // rendered as rich text.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font(style, false, weight));
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    return l;
}

QLabel* caption(const QString& title) {
    return label(title.toUpper(), TextStyle::caption, tertiary(), QFont::DemiBold);
}

namespace {
QWidget* row(const QString& labelText, QLabel* value) {
    auto* w = new QWidget;
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* name = label(labelText, TextStyle::callout, secondary());
    // A fixed width makes the values of separate rows start at the same x, as each row has a
    // layout of its own.
    name->setFixedWidth(100);
    name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(name, 0, Qt::AlignTop);
    value->setObjectName(QStringLiteral("value"));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(value, 1, Qt::AlignTop);
    return w;
}
} // namespace

QWidget* detailRow(const QString& labelText, const QString& value, const QColor& valueColor) {
    auto* v = new QLabel(value);
    v->setTextFormat(Qt::PlainText);
    v->setFont(font(TextStyle::callout, true));
    v->setWordWrap(false);
    // The tooltip gives the full text of a value the column cuts off. Tooltips detect rich text by
    // themselves, so angle brackets are escaped.
    v->setToolTip(value.toHtmlEscaped());
    QPalette p = v->palette();
    // A default-constructed QColor is invalid and so selects the primary colour.
    p.setColor(QPalette::WindowText, valueColor.isValid() ? valueColor : primary());
    v->setPalette(p);
    // One line: a long value is cut by the column rather than widening it.
    v->setMinimumWidth(0);
    v->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return row(labelText, v);
}

QWidget* detailRowMulti(const QString& labelText, const QString& value) {
    auto* v = new QLabel(value);
    v->setTextFormat(Qt::PlainText);
    v->setFont(font(TextStyle::caption, true));
    v->setWordWrap(true);
    // Paths have no blanks to break at; let Qt break anywhere.
    v->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::MinimumExpanding);
    return row(labelText, v);
}

QWidget* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Empties the layout but leaves the layout object itself in place. Taking index 0 until nothing is
// left works because each removal moves the rest up.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            // Deletion waits for the event loop, so a button may trigger the clearing from its own
            // click handler; hiding and detaching take the widget off screen at once.
            w->deleteLater();
        }
        if (QLayout* inner = item->layout())
            clearLayout(inner);
        // A layout item does not own its widget, hence the separate handling above. For a nested
        // layout the item is that layout, so it must be emptied before this line destroys it.
        delete item;
    }
}

} // namespace InspectorStyle
