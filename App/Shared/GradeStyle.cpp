/*
 * Maps each quality grade to a colour and a symbol name, maps cut-off frequencies onto the same
 * palette, and paints a grade as a tinted capsule. The capsule joins both grade mappings with the
 * grade's display name and gets its icon from Icons, so a symbol name returned here must also be
 * in that module's table to be drawn.
 */
#include "App/Shared/GradeStyle.h"

#include <QPainterPath>

#include "App/Shared/Icons.h"

using KestruneCore::QualityGrade;

namespace GradeStyle {

QColor red() {
    return QColor(255, 59, 48);
}
QColor orange() {
    return QColor(255, 149, 0);
}
QColor yellow() {
    return QColor(204, 163, 0);
}
QColor green() {
    return QColor(52, 199, 89);
}
QColor blue() {
    return QColor(0, 122, 255);
}
QColor gray() {
    return QColor(142, 142, 147);
}
QColor purple() {
    return QColor(175, 82, 222);
}

QColor color(QualityGrade grade) {
    // Without a default case, a compiler can warn when a new grade has no colour; the return below
    // covers values outside the enumerators.
    switch (grade) {
    case QualityGrade::excellent:
        return green();
    case QualityGrade::good:
        return blue();
    case QualityGrade::acceptable:
        return yellow();
    case QualityGrade::poor:
        return orange();
    case QualityGrade::unsupported:
        return gray();
    case QualityGrade::failed:
        return red();
    }
    return gray();
}

const char* systemImage(QualityGrade grade) {
    switch (grade) {
    case QualityGrade::excellent:
        return "star.fill";
    case QualityGrade::good:
        return "checkmark.seal.fill";
    case QualityGrade::acceptable:
        return "checkmark.circle";
    case QualityGrade::poor:
        return "exclamationmark.triangle.fill";
    case QualityGrade::unsupported:
        return "questionmark.circle";
    case QualityGrade::failed:
        return "xmark.octagon.fill";
    }
    return "";
}

// Each bound belongs to the better colour: 17999 is orange, 18000 is yellow.
QColor cutoffColor(std::int64_t hz) {
    if (hz < 15000)
        return red();
    if (hz < 18000)
        return orange();
    if (hz < 19500)
        return yellow();
    return green();
}

int paintPill(QPainter& painter, const QRect& rect, QualityGrade grade) {
    const QColor c = color(grade);
    QFont font = painter.font();
    font.setPixelSize(11);
    font.setBold(true);
    const QString name = QString::fromStdString(KestruneCore::displayName(grade));
    const QFontMetrics fm(font);
    const int iconSize = 11;
    // Padding of 8 at both ends, the icon and a gap of 4: a name 50 wide makes a pill 81 wide. The
    // width of `rect` plays no part, so the caller learns the space used from the result.
    const int width = 8 + iconSize + 4 + fm.horizontalAdvance(name) + 8;
    const int height = fm.height() + 6;
    const QRect pill(rect.left(), rect.center().y() - height / 2, width, height);
    // The font, pen and render hint changed below are put back by restore(), so the caller's later
    // painting is unaffected.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = c;
    fill.setAlphaF(0.12f);
    QColor border = c;
    border.setAlphaF(0.3f);
    QPainterPath path;
    // The pen is 0.5 wide and centred on the path, so an inset of 0.25 keeps the outline within
    // the pill. A radius of half the height rounds the ends fully.
    path.addRoundedRect(QRectF(pill).adjusted(0.25, 0.25, -0.25, -0.25), height / 2.0, height / 2.0);
    painter.fillPath(path, fill);
    painter.setPen(QPen(border, 0.5));
    painter.drawPath(path);
    // Passing a valid colour makes Icons draw its glyph instead of using a theme icon, so the
    // symbol matches the text.
    Icons::symbol(systemImage(grade), c)
        .paint(&painter, QRect(pill.left() + 8, pill.center().y() - iconSize / 2, iconSize, iconSize));
    painter.setFont(font);
    painter.setPen(c);
    painter.drawText(
        QRect(pill.left() + 8 + iconSize + 4, pill.top(), fm.horizontalAdvance(name) + 2, height),
        Qt::AlignVCenter | Qt::AlignLeft, name);
    painter.restore();
    return width;
}

} // namespace GradeStyle
