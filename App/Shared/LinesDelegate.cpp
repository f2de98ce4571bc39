/*
 * Paints and measures list items whose text is a stack of styled lines, carried through the model
 * as plain variants. Painting lets the widget style draw the item with its text blanked, then
 * writes the lines into the space meant for the text. Measuring uses the same fonts, margins and
 * gaps, so a change to one side must be made to the other. An indent stored with the item shifts
 * both the drawing and the area that takes clicks.
 */
#include "App/Shared/LinesDelegate.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

namespace {

QFont fontFor(LinesDelegate::Style style, QFont font) {
    switch (style) {
    case LinesDelegate::Style::headline:
        font.setBold(true);
        break;
    case LinesDelegate::Style::secondary:
    case LinesDelegate::Style::tertiary:
    case LinesDelegate::Style::failure:
    case LinesDelegate::Style::success:
        // A 10 point item font gives 8.8 points here. The item font must be sized in points, as
        // pointSizeF() returns -1 for one sized in pixels.
        font.setPointSizeF(font.pointSizeF() * 0.88);
        break;
    case LinesDelegate::Style::primary:
        break;
    }
    return font;
}

QColor colorFor(LinesDelegate::Style style, const QStyleOptionViewItem& option) {
    const bool selected = option.state & QStyle::State_Selected;
    // The palette pairs HighlightedText with the selection's background, so the faded styles start
    // from it on a selected row, and the fixed red and green give way to it.
    const QColor text = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    switch (style) {
    case LinesDelegate::Style::secondary: {
        QColor c = text;
        c.setAlphaF(0.7f);
        return c;
    }
    case LinesDelegate::Style::tertiary: {
        QColor c = text;
        c.setAlphaF(0.5f);
        return c;
    }
    case LinesDelegate::Style::failure:
        return selected ? text : QColor(200, 30, 30);
    case LinesDelegate::Style::success:
        return selected ? text : QColor(30, 140, 60);
    case LinesDelegate::Style::primary:
    case LinesDelegate::Style::headline:
        break;
    }
    return text;
}

QList<LinesDelegate::Line> linesOf(const QModelIndex& index) {
    QList<LinesDelegate::Line> out;
    // An item without the role yields an invalid variant, whose toList() is empty; paint and
    // sizeHint take that as an ordinary item.
    for (const QVariant& v : index.data(LinesDelegate::kLinesRole).toList())
        out.push_back(LinesDelegate::Line::fromVariant(v));
    return out;
}

} // namespace

QVariant LinesDelegate::Line::toVariant() const {
    // fromVariant reads these three values by position, so both must change together.
    return QVariantList{text, static_cast<int>(style), elideMiddle};
}

LinesDelegate::Line LinesDelegate::Line::fromVariant(const QVariant& value) {
    const QVariantList l = value.toList();
    // A value of another shape becomes an empty primary line, which still takes up a line's
    // height.
    if (l.size() != 3)
        return {};
    return Line{l[0].toString(), static_cast<Style>(l[1].toInt()), l[2].toBool()};
}

QVariant LinesDelegate::lines(const QList<Line>& lines) {
    QVariantList out;
    for (const auto& l : lines)
        out.push_back(l.toVariant());
    return out;
}

QList<QFont> LinesDelegate::fonts(const QFont& itemFont) {
    // Three fonts cover all six styles, since tertiary, failure and success share the font of
    // secondary. A new size or weight in fontFor needs an entry here.
    return {fontFor(Style::primary, itemFont), fontFor(Style::headline, itemFont),
            fontFor(Style::secondary, itemFont)};
}

void LinesDelegate::drawGlyphsOnce(const QFont& font) {
    QString sample;
    for (char16_t c = 0x20; c < 0x7F; ++c)
        sample += QChar(c);
    sample += QStringLiteral("\u00B7\u2014\u2026\u25B8\u25BE");
    const QFontMetrics metrics(font);
    // Opaque, as a window's backing store is: the glyphs are made in the format its paints use.
    QImage image(metrics.horizontalAdvance(sample) + 8, metrics.height() + 4, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    // drawText takes the baseline, so adding the ascent puts the top of the text 2 pixels below
    // the image's edge.
    painter.drawText(QPoint(2, 2 + metrics.ascent()), sample);
}

bool LinesDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                const QModelIndex& index) {
    QStyleOptionViewItem moved = option;
    // The same shift as in paint; without it the check box would react where it stood before the
    // indent.
    moved.rect.adjust(index.data(kIndentRole).toInt(), 0, 0, 0);
    return QStyledItemDelegate::editorEvent(event, model, moved, index);
}

void LinesDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const {
    const auto lines = linesOf(index);
    const int indent = index.data(kIndentRole).toInt();
    if (lines.isEmpty()) {
        QStyleOptionViewItem moved = option;
        moved.rect.adjust(indent, 0, 0, 0);
        QStyledItemDelegate::paint(painter, moved, index);
        return;
    }
    QStyleOptionViewItem opt = option;
    opt.rect.adjust(indent, 0, 0, 0);
    initStyleOption(&opt, index);
    // initStyleOption has filled in the item's display text, which the style would otherwise draw
    // beneath the lines.
    opt.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    // The 3 pixels taken off at the top and at the bottom are the 6 that sizeHint starts from.
    const QRect area =
        style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget).adjusted(2, 3, -2, -3);
    painter->save();
    int y = area.top();
    for (const auto& line : lines) {
        // Made from option.font, as in sizeHint, and not from opt.font, which initStyleOption may
        // have replaced with the item's own font.
        const QFont font = fontFor(line.style, option.font);
        const QFontMetrics metrics(font);
        painter->setFont(font);
        painter->setPen(colorFor(line.style, option));
        const QString shown =
            metrics.elidedText(line.text, line.elideMiddle ? Qt::ElideMiddle : Qt::ElideRight, area.width());
        painter->drawText(QRect(area.left(), y, area.width(), metrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, shown);
        y += metrics.height() + 1;
    }
    painter->restore();
}

QSize LinesDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (uniformLines_ > 0) {
        const QFontMetrics primary(option.font), small(fontFor(Style::secondary, option.font));
        // With a primary height of 16, a small height of 14 and two lines this is 6 + 16 + 1 + 1 *
        // 15 = 38 pixels. The index is never read, so rows holding fewer or more lines get the
        // same height.
        return QSize(200, 6 + primary.height() + 1 + (uniformLines_ - 1) * (small.height() + 1));
    }
    const auto lines = linesOf(index);
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (lines.isEmpty())
        return size;
    int height = 6;
    int width = 0;
    for (const auto& line : lines) {
        const QFontMetrics metrics(fontFor(line.style, option.font));
        height += metrics.height() + 1;
        // The cap keeps one long path from widening the whole list: lines of 300 and 900 pixels
        // count as 420, and paint elides what does not fit.
        width = std::max(width, std::min(metrics.horizontalAdvance(line.text), 420));
    }
    // Never smaller than the base hint, which allows for the icon and check box.
    return QSize(std::max(size.width(), width + 48), std::max(size.height(), height));
}
