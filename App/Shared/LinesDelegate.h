#pragma once

#include <QStyledItemDelegate>
#include <QVariant>

// Draws an item of a list as several lines of their own style (a file name over its details and
// folder, a failure in red) beside the item's check box and icon. Items without lines are drawn
// as usual.
class LinesDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // The role holding the lines: a QVariantList of Line::toVariant().
    static constexpr int kLinesRole = Qt::UserRole + 100;

    enum class Style { primary, headline, secondary, tertiary, failure, success };
    struct Line {
        QString text;
        Style style = Style::primary;
        // Paths lose their middle, other texts their end.
        bool elideMiddle = false;

        QVariant toVariant() const;
        static Line fromVariant(const QVariant& value);
    };
    static QVariant lines(const QList<Line>& lines);

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
