#pragma once

#include <QFont>
#include <QList>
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
    // Pixels by which an item's content is moved right (an int; none when absent).
    static constexpr int kIndentRole = Qt::UserRole + 101;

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
    // The fonts the lines are drawn in, made from the item's font.
    static QList<QFont> fonts(const QFont& itemFont);
    // Draws the printable ASCII characters in `font` once, off screen, on the calling (GUI) thread:
    // a list's first paint otherwise makes every glyph of each of its fonts at once.
    static void drawGlyphsOnce(const QFont& font);

    // Rows of `uniformLines` lines each, whatever they hold: a long list then lays out without
    // measuring every row (with the view's uniform row heights).
    explicit LinesDelegate(QObject* parent = nullptr, int uniformLines = 0)
        : QStyledItemDelegate(parent), uniformLines_(uniformLines) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // A click on the check box where it is drawn (after the indent) toggles it.
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    int uniformLines_ = 0;
};
