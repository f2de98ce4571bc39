/*
 * Draws and handles one row of the rename review: checkbox, status icon, old name, arrow, new name
 * and, for some statuses, a reason line below. look() turns a plan's status into icon, colours and
 * texts, which paint() and helpEvent() both use. checkRect() and iconRect() give the geometry for
 * painting and for hit tests, so clicks and tooltips match what is drawn. A toggle goes through
 * the model's setData(), which decides whether it is allowed. The delegate casts index.model() to
 * RenameBulkReviewListModel without a check, so it cannot sit on a proxy model.
 */
#include "App/Renaming/RenameBulkReviewRow.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include "App/Renaming/RenameBulkReviewListModel.h"
#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"
#include "App/Shared/QtText.h"
#include "App/Shared/SheetDialog.h"

using namespace KestruneCore;
using Kind = RenamePlanStatus::Kind;

namespace {

QString lastComponent(const std::filesystem::path& p) {
    return shownPath(p.filename());
}

QColor colorOf(RenameBulkReviewRow::Tone tone, const QPalette& palette) {
    // The text tones come from the row's palette and so follow the theme; the status colours come
    // from GradeStyle.
    switch (tone) {
    case RenameBulkReviewRow::Tone::primary:
        return palette.color(QPalette::Text);
    case RenameBulkReviewRow::Tone::secondary:
        return palette.color(QPalette::PlaceholderText);
    case RenameBulkReviewRow::Tone::green:
        return GradeStyle::green();
    case RenameBulkReviewRow::Tone::orange:
        return GradeStyle::orange();
    case RenameBulkReviewRow::Tone::red:
        return GradeStyle::red();
    }
    return {};
}

QRect checkRect(const QStyleOptionViewItem& option) {
    const int size = QApplication::style()->pixelMetric(QStyle::PM_IndicatorWidth);
    // The box sits at the top and not in the middle, so it lines up with the names even when a
    // reason line makes the row taller.
    return {option.rect.left() + 4, option.rect.top() + 6, size, size};
}

QRect iconRect(const QStyleOptionViewItem& option) {
    const QRect c = checkRect(option);
    // Placed from the box: with a 16 pixel indicator in a row at x 0, the box covers 4 to 19 and
    // the icon area 31 to 50.
    return {c.right() + 12, c.top(), 20, c.height()};
}

} // namespace

// Maps each status to its appearance. The last field is the reason line, and nullopt means that
// the row has none. sizeHint() repeats that choice by kind, so a status that gains or loses a
// reason must be changed in both places, or the row height will not fit.
RenameBulkReviewRow::Look RenameBulkReviewRow::look(const RenamePlan& plan) {
    const QString newName = lastComponent(plan.newURL);
    const char* warn = "exclamationmark.triangle.fill";
    switch (plan.status.kind) {
    case Kind::willRename:
        return {"checkmark.circle.fill", Tone::green,           newName,
                Tone::primary,           tr("Will be renamed"), std::nullopt};
    case Kind::noop:
        return {"minus.circle",
                Tone::secondary,
                newName,
                Tone::secondary,
                tr("Filename already matches the template \u2014 no change needed"),
                std::nullopt};
    case Kind::sanitizedToEmpty:
        // There is no usable name to show, so a placeholder stands in the new name's place.
        return {"minus.circle",
                Tone::secondary,
                tr("(empty)"),
                Tone::secondary,
                tr("Template produces an empty name after sanitization"),
                tr("Empty after sanitization")};
    case Kind::conflict: {
        const QString existing = lastComponent(plan.status.existingURL);
        return {warn,
                Tone::orange,
                newName,
                Tone::red,
                tr("Another file already exists: ") + existing,
                tr("Target exists: ") + existing};
    }
    case Kind::batchCollision:
        return {warn,
                Tone::orange,
                newName,
                Tone::red,
                tr("Two tracks in this batch would be renamed to the same filename"),
                tr("Within-batch collision")};
    case Kind::missingFile:
        return {warn,
                Tone::orange,
                newName,
                Tone::red,
                tr("Source file is no longer on disk"),
                tr("Source file missing")};
    case Kind::readOnlyParent:
        return {warn,
                Tone::orange,
                newName,
                Tone::red,
                tr("Containing folder is read-only"),
                tr("Read-only folder")};
    }
    // Reached only if kind holds a value outside the cases above.
    return {warn, Tone::orange, newName, Tone::red, QString(), std::nullopt};
}

QSize RenameBulkReviewRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = static_cast<const RenameBulkReviewListModel*>(index.model());
    // Every status but these two has a reason line (see look()); asked for each row, so kept cheap.
    const Kind kind = model->itemAt(index.row()).plan.status.kind;
    // Testing the kind avoids building the translated strings of look() just to measure a row.
    const bool reason = kind != Kind::willRename && kind != Kind::noop;
    const int line = QFontMetrics(SheetDialog::monospaced(option.font)).height();
    QFont small = option.font;
    small.setPointSizeF(small.pointSizeF() * 0.85);
    // The sum mirrors the offsets in paint(): 6 above, the name line, 2 and the small line if
    // there is a reason, 6 below. With line heights of 16 and 13 that makes 28 or 43.
    return {400, 6 + line + (reason ? 2 + QFontMetrics(small).height() : 0) + 6};
}

void RenameBulkReviewRow::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    const auto* model = static_cast<const RenameBulkReviewListModel*>(index.model());
    const auto& item = model->itemAt(index.row());
    const Look l = look(item.plan);
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    // With text and check indicator taken out, the style draws just the row's background,
    // selection and focus; the contents are painted below at this delegate's own positions.
    opt.text.clear();
    opt.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
    painter->save();
    QStyleOptionButton box;
    box.rect = checkRect(option);
    // The box looks disabled when the plan cannot be carried out, which matches the model's
    // refusal to tick it.
    box.state = (item.plan.willApply() ? QStyle::State_Enabled : QStyle::State_None) |
                (item.isSelected ? QStyle::State_On : QStyle::State_Off);
    QApplication::style()->drawControl(QStyle::CE_CheckBox, &box, painter, opt.widget);
    const QRect icon = iconRect(option);
    Icons::symbol(l.icon, colorOf(l.iconTone, option.palette))
        .paint(painter, QRect(icon.left() + 2, icon.center().y() - 8, 16, 16));

    const QFont mono = SheetDialog::monospaced(option.font);
    const QFontMetrics mm(mono);
    const int left = icon.right() + 12;
    const int right = option.rect.right() - 4;
    const QString arrow = QStringLiteral("\u2192");
    const int arrowWidth = mm.horizontalAdvance(arrow) + 16;
    // Both names get equal width. With left 62, right 795 and arrowWidth 24, half is 354, so the
    // arrow starts at 424 and the new name at 440. The minimum of 40 keeps a narrow row from
    // giving the elision a negative width.
    const int half = std::max(40, (right - left - arrowWidth) / 2);
    const int top = option.rect.top() + 6;
    painter->setFont(mono);
    painter->setPen(colorOf(Tone::secondary, option.palette));
    const QString oldName = model->data(index, Qt::DisplayRole).toString();
    painter->drawText(QRect(left, top, half, mm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      mm.elidedText(oldName, Qt::ElideMiddle, half));
    painter->drawText(QRect(left + half + 8, top, arrowWidth - 16, mm.height()), Qt::AlignCenter, arrow);
    painter->setPen(colorOf(l.newNameTone, option.palette));
    painter->drawText(QRect(left + half + arrowWidth, top, half, mm.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, mm.elidedText(l.newName, Qt::ElideMiddle, half));
    if (l.reason) {
        QFont small = option.font;
        small.setPointSizeF(small.pointSizeF() * 0.85);
        painter->setFont(small);
        painter->setPen(colorOf(Tone::secondary, option.palette));
        // The reason may use the full width under both names; its top, one name line plus 2, is
        // the gap that sizeHint() reserves.
        painter->drawText(QRect(left, top + mm.height() + 2, right - left, QFontMetrics(small).height()),
                          Qt::AlignLeft, *l.reason);
    }
    painter->restore();
}

bool RenameBulkReviewRow::editorEvent(QEvent* event, QAbstractItemModel* model,
                                      const QStyleOptionViewItem& option, const QModelIndex& index) {
    // A release counts within 4 pixels around the box, so a 16 pixel box accepts 24 by 24. A key
    // press counts if it is Space. For other events, false leaves the handling to the view.
    if (event->type() == QEvent::MouseButtonRelease) {
        if (!checkRect(option)
                 .adjusted(-4, -4, 4, 4)
                 .contains(static_cast<QMouseEvent*>(event)->position().toPoint()))
            return false;
    } else if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Space) {
        return false;
    }
    // The new state is the opposite of what the model holds now. setData() returns false for a
    // plan that cannot be carried out, and the event then counts as not handled.
    const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    return model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

bool RenameBulkReviewRow::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                    const QStyleOptionViewItem& option, const QModelIndex& index) {
    // The status tooltip belongs to the icon alone; elsewhere in the row the base class answers.
    if (event->type() == QEvent::ToolTip && iconRect(option).contains(event->pos())) {
        const auto* model = static_cast<const RenameBulkReviewListModel*>(index.model());
        // The tooltip can contain a file name, and QToolTip may take text that looks like markup
        // for rich text, so it is escaped.
        QToolTip::showText(event->globalPos(), look(model->itemAt(index.row()).plan).tooltip.toHtmlEscaped(),
                           view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}
