#pragma once

#include <QColor>
#include <QFrame>
#include <QWidget>

#include "KestruneCore/Services/Telemetry/TelemetryDTOs.h"

// The small capsules of the Roadmap rows: a text on its colour at 0.18, rounded corners.
class RoadmapBadge : public QWidget {
    Q_OBJECT
public:
    RoadmapBadge(const QString& text, const QColor& background, const QColor& foreground,
                 QFont::Weight weight, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QColor background() const { return background_; }
    QColor foreground() const { return foreground_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor background_;
    QColor foreground_;
};

// Crash red, broken orange, annoying yellow, cosmetic blue.
RoadmapBadge* makeSeverityBadge(KestruneCore::BugSeverity severity);
// Every status on gray, in the secondary text colour.
RoadmapBadge* makeBugStatusBadge(KestruneCore::BugStatus status);
// Open blue, planned purple, shipped green, declined gray.
RoadmapBadge* makeFeatureStatusBadge(KestruneCore::FeatureStatus status);

// Sets a widget's font size and weight and, when given, its text colour.
void styleText(QWidget* widget, qreal pointSize, QFont::Weight weight, const QColor& color = QColor());

// The thin horizontal rule between the Roadmap's bars and their content.
QFrame* makeDivider();

// The hierarchical text styles of the Roadmap: the window text at reduced strength.
QColor secondaryTextColor();
QColor tertiaryTextColor();
