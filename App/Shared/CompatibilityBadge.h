#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QWidget>

#include "KestruneCore/Models/IncompatReason.h"

// The red box that says a track cannot be played on the selected DJ hardware, with every
// reason and, when given an action, a button that sends the track to the converter. A file that
// could not be analysed shows why it failed ("Could not read file", …) rather than a guess.
class CompatibilityBadge : public QWidget {
    Q_OBJECT
public:
    CompatibilityBadge(const KestruneCore::Compatibility& compatibility, const QString& primaryDeviceName,
                       const std::optional<std::string>& failureReason = std::nullopt,
                       std::function<void()> onSendToConverter = {}, QWidget* parent = nullptr);

    // The plain text of one reason line (after the bullet).
    static QString reasonText(const KestruneCore::IncompatReason& reason);
};

// Explains a duplicate's keep-score: the total and each component with its points.
class ScoreBreakdownPopover : public QWidget {
    Q_OBJECT
public:
    struct Component {
        QString name;
        double points = 0;
        QString detail;
    };
    ScoreBreakdownPopover(double total, const std::vector<Component>& breakdown, QWidget* parent = nullptr);

    // "%.1f" of the total and "%+.1f" of the points.
    static QString totalText(double total);
    static QString pointsText(double points);
};
