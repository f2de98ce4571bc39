#pragma once

#include <optional>

#include <QColor>
#include <QString>
#include <QStyledItemDelegate>

#include "KestruneCore/Services/Renaming/RenamePlanner.h"

// One planned rename in the review list: its checkbox (enabled only for a plan that will rename),
// the status icon with its tooltip, the current name, an arrow and the new name, and beneath it a
// short reason for a plan that cannot be carried out. A click on the checkbox goes to the model.
class RenameBulkReviewRow : public QStyledItemDelegate {
    Q_OBJECT
public:
    enum class Tone { primary, secondary, green, orange, red };
    // What a status shows.
    struct Look {
        const char* icon;
        Tone iconTone;
        QString newName;
        Tone newNameTone;
        QString tooltip;
        std::optional<QString> reason;
    };
    static Look look(const KestruneCore::RenamePlan& plan);

    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};
