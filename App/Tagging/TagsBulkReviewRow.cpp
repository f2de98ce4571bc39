/*
 * Draws a review row by hand and toggles its tick. sizeHint() and paint() read the same change
 * lines from the model and must agree on fonts and spacing, or lines are cut off or leave gaps.
 * paint() and editorEvent() share checkRect(), so the box that is drawn is the one that reacts to
 * the mouse. A toggle goes through the model's setData(), and the row is repainted from the
 * model's data rather than from state kept here.
 */
#include "App/Tagging/TagsBulkReviewRow.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "App/Shared/GradeStyle.h"
#include "App/Shared/SheetDialog.h"
#include "App/Tagging/TagsBulkReviewListModel.h"

namespace {

// The match is exact, so any other letter, and a lower-case one too, falls through to red.
QColor gradeColor(const QString& letter) {
    if (letter == "A")
        return GradeStyle::green();
    if (letter == "B")
        return QColor(0x00, 0xC7, 0xBE); // mint
    if (letter == "C")
        return GradeStyle::yellow();
    if (letter == "D")
        return GradeStyle::orange();
    return GradeStyle::red();
}

QFont monoFont(const QFont& base) {
    return SheetDialog::monospaced(base, 0.85);
}

// Lies in the same viewport coordinates as the mouse position, so editorEvent() can test against
// it directly.
QRect checkRect(const QStyleOptionViewItem& option) {
    const int size = QApplication::style()->pixelMetric(QStyle::PM_IndicatorWidth);
    return {option.rect.left() + 8, option.rect.top() + 6, size, size};
}

} // namespace

QSize TagsBulkReviewRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // At least one line is reserved, because paint() writes "No changes" into a row without any.
    const int lines = std::max<int>(
        1, static_cast<int>(index.data(TagsBulkReviewListModel::ChangeLinesRole).toStringList().size()));
    const int nameHeight = QFontMetrics(option.font).height();
    const int lineHeight = QFontMetrics(monoFont(option.font)).height() + 2;
    // The 6s are the margins above and below, the 4 is the gap under the name. With a name height
    // of 16 and a line height of 15, three changes make 6 + 16 + 4 + 45 + 6 = 77.
    return {400, 6 + nameHeight + 4 + lines * lineHeight + 6};
}

void TagsBulkReviewRow::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    // initStyleOption() has filled in the name and the checkbox. Both are taken out again so that
    // the style paints just the row's background and selection; otherwise they would appear twice.
    opt.text.clear();
    opt.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
    painter->save();
    const QRect r = option.rect.adjusted(8, 6, -8, -6);
    QStyleOptionButton box;
    box.rect = checkRect(option);
    box.state =
        QStyle::State_Enabled |
        (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
    QApplication::style()->drawControl(QStyle::CE_CheckBox, &box, painter, opt.widget);

    const int left = box.rect.right() + 12;
    QFont bold = option.font;
    bold.setWeight(QFont::DemiBold);
    const QFontMetrics fm(bold);
    const QString name = index.data(Qt::DisplayRole).toString();
    const QString grade = index.data(TagsBulkReviewListModel::GradeRole).toString();
    int badgeWidth = 0;
    QFont badgeFont = option.font;
    badgeFont.setBold(true);
    badgeFont.setPointSizeF(option.font.pointSizeF() * 0.75);
    if (!grade.isEmpty())
        badgeWidth = QFontMetrics(badgeFont).horizontalAdvance(grade) + 12 + 8;
    const QRect nameRect(left, r.top(), r.right() - left - badgeWidth, fm.height());
    painter->setFont(bold);
    painter->setPen(option.palette.color(QPalette::Text));
    const QString shownName = fm.elidedText(name, Qt::ElideRight, nameRect.width());
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter, shownName);
    if (!grade.isEmpty()) {
        const QColor c = gradeColor(grade);
        const QFontMetrics bm(badgeFont);
        // The badge follows the name as shown, not the right edge. As the name was shortened to
        // leave the reserved width free, the badge still fits beside the longest one.
        const QRect badge(left + fm.horizontalAdvance(shownName) + 8,
                          nameRect.center().y() - bm.height() / 2 - 2, bm.horizontalAdvance(grade) + 12,
                          bm.height() + 4);
        QColor fill = c;
        fill.setAlphaF(0.18f);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        // A radius of half the height turns the rectangle into a pill.
        painter->drawRoundedRect(badge, badge.height() / 2.0, badge.height() / 2.0);
        painter->setFont(badgeFont);
        painter->setPen(c);
        painter->drawText(badge, Qt::AlignCenter, grade);
    }
    const QFont mono = monoFont(option.font);
    const QFontMetrics mm(mono);
    painter->setFont(mono);
    const QStringList lines = index.data(TagsBulkReviewListModel::ChangeLinesRole).toStringList();
    int y = nameRect.bottom() + 4;
    QColor secondary = option.palette.color(QPalette::PlaceholderText);
    if (lines.isEmpty()) {
        // Fades this text further than the change lines. The loop below has nothing to draw in
        // this case, so the changed colour does not reach a line.
        secondary.setAlphaF(0.7f);
        painter->setPen(secondary);
        painter->drawText(QRect(left, y, r.right() - left, mm.height()), Qt::AlignLeft,
                          QObject::tr("No changes"));
    }
    painter->setPen(secondary);
    for (const QString& line : lines) {
        painter->drawText(QRect(left, y, r.right() - left, mm.height()), Qt::AlignLeft,
                          mm.elidedText(line, Qt::ElideRight, r.right() - left));
        // The same step as lineHeight in sizeHint(); change the two together.
        y += mm.height() + 2;
    }
    painter->restore();
}

// Returning false leaves an event unhandled here, so a click beside the checkbox still selects the
// row in the usual way.
bool TagsBulkReviewRow::editorEvent(QEvent* event, QAbstractItemModel* model,
                                    const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // The target is 4 pixels larger on each side than the box: an indicator of 16 reacts
        // within a square of 24.
        if (!checkRect(option).adjusted(-4, -4, 4, 4).contains(mouse->position().toPoint()))
            return false;
    } else if (event->type() == QEvent::KeyPress) {
        if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Space)
            return false;
    } else {
        return false;
    }
    // The new state is the opposite of what the model holds now, and setData()'s result tells the
    // view whether the event was used.
    const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    return model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}
