/*
 * Holds the look that the Roadmap's lists, forms and badges share: text styling, a divider, dimmed
 * text colours and the badge widget with its factories. A factory picks a colour by severity or
 * status and hands it over at full strength; RoadmapBadge fades the background itself. The dimmed
 * colours are taken from the application palette at the moment of the call, so a widget styled
 * earlier keeps its colour when that palette changes.
 */
#include "App/Roadmap/RoadmapStyle.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

#include "App/Shared/GradeStyle.h"

using namespace KestruneCore;

namespace {
constexpr int kPadX = 6;
constexpr int kPadY = 2;
constexpr qreal kRadius = 4;
constexpr qreal kBackgroundAlpha = 0.18;

// Replaces the alpha instead of scaling it: a colour already at 0.5 comes out at 0.18, not 0.09,
// when 0.18 is asked for.
QColor withAlpha(QColor c, qreal alpha) {
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}
} // namespace

void styleText(QWidget* w, qreal pointSize, QFont::Weight weight, const QColor& color) {
    // Starts from the widget's own font, so its family and other traits survive.
    QFont f = w->font();
    f.setPointSizeF(pointSize);
    f.setWeight(weight);
    w->setFont(f);
    // The default colour is invalid and leaves the palette alone. Two roles are set because labels
    // draw with WindowText and text inputs with Text, so the helper works for both.
    if (color.isValid()) {
        QPalette p = w->palette();
        p.setColor(QPalette::WindowText, color);
        p.setColor(QPalette::Text, color);
        w->setPalette(p);
    }
}

QFrame* makeDivider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QColor secondaryTextColor() {
    return withAlpha(QApplication::palette().color(QPalette::WindowText), 0.55);
}

QColor tertiaryTextColor() {
    return withAlpha(QApplication::palette().color(QPalette::WindowText), 0.35);
}

RoadmapBadge::RoadmapBadge(const QString& text, const QColor& background, const QColor& foreground,
                           QFont::Weight weight, QWidget* parent)
    : QWidget(parent), text_(text), background_(withAlpha(background, kBackgroundAlpha)),
      foreground_(foreground) {
    QFont f = font();
    f.setPointSizeF(10);
    f.setWeight(weight);
    setFont(f);
    // With a fixed policy, layouts give the badge exactly its sizeHint() and never stretch it
    // along the title row.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize RoadmapBadge::sizeHint() const {
    const QFontMetrics fm(font());
    // The padding counts on both sides: a text 40 wide and 13 high gives a badge of 52 by 17.
    return {fm.horizontalAdvance(text_) + 2 * kPadX, fm.height() + 2 * kPadY};
}

void RoadmapBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    p.fillPath(path, background_);
    p.setPen(foreground_);
    p.drawText(rect(), Qt::AlignCenter, text_);
}

RoadmapBadge* makeSeverityBadge(BugSeverity severity) {
    QColor c;
    switch (severity) {
    case BugSeverity::crash:
        c = GradeStyle::red();
        break;
    case BugSeverity::broken:
        c = GradeStyle::orange();
        break;
    case BugSeverity::annoying:
        c = GradeStyle::yellow();
        break;
    case BugSeverity::cosmetic:
        c = GradeStyle::blue();
        break;
    }
    // One colour serves twice, as the faded background and as the full-strength text on it.
    return new RoadmapBadge(QString::fromStdString(displayName(severity)), c, c, QFont::DemiBold);
}

RoadmapBadge* makeBugStatusBadge(BugStatus status) {
    return new RoadmapBadge(QString::fromStdString(displayName(status)), GradeStyle::gray(),
                            secondaryTextColor(), QFont::Medium);
}

RoadmapBadge* makeFeatureStatusBadge(FeatureStatus status) {
    QColor c;
    switch (status) {
    case FeatureStatus::open:
        c = GradeStyle::blue();
        break;
    case FeatureStatus::planned:
        c = GradeStyle::purple();
        break;
    case FeatureStatus::shipped:
        c = GradeStyle::green();
        break;
    case FeatureStatus::declined:
        c = GradeStyle::gray();
        break;
    }
    return new RoadmapBadge(QString::fromStdString(displayName(status)), c, c, QFont::Medium);
}
