#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QLayout>
#include <QString>
#include <QWidget>

// The inspector's text styles and its two row layouts, shared by the detail sections and the tag
// panel. Every label shows its text as plain text: tags and paths are data, never markup.
namespace InspectorStyle {

enum class TextStyle { caption, caption2, callout, headline, title2, title3 };
// The style's font derived from the application font; monospaced when asked.
QFont font(TextStyle style, bool monospaced = false, QFont::Weight weight = QFont::Normal);
// The hierarchical text colours of the current palette.
QColor primary();
QColor secondary();
QColor tertiary();

QLabel* label(const QString& text, TextStyle style, const QColor& color,
              QFont::Weight weight = QFont::Normal);
// A section caption: the title upper-cased, caption style, semibold, tertiary.
QLabel* caption(const QString& title);
// Label (100 wide, secondary) and a selectable monospaced value on one line; the value label is
// given the object name "value" so tests and callers can find it.
QWidget* detailRow(const QString& label, const QString& value, const QColor& valueColor = QColor());
// The same with a caption-sized value that wraps onto as many lines as it needs.
QWidget* detailRowMulti(const QString& label, const QString& value);
// A horizontal rule.
QWidget* divider();
// Empties a layout, nested layouts included. Its widgets leave the widget tree at once (a search no
// longer finds them) and are freed later: the change may come from one of their own buttons.
void clearLayout(QLayout* layout);

} // namespace InspectorStyle
