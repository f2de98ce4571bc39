#pragma once

#include <QStyledItemDelegate>

// One track of the tag-writing review: its checkbox, name, grade badge and change lines. A click on
// the checkbox, or Space, ticks or unticks the track in the model.
class TagsBulkReviewRow : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
};
