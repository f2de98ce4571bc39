#pragma once

#include <array>

#include <QWidget>

#include "KestruneCore/Services/Tagging/TagFieldPolicy.h"

class QToolButton;

// "Safety" and one segment per preset, the chosen one highlighted; each segment's tooltip says what
// the preset lets a write change. A click reports its preset, also when it is already chosen; the
// owner decides what is shown through setPreset.
class SafetyPresetPicker : public QWidget {
    Q_OBJECT
public:
    explicit SafetyPresetPicker(QWidget* parent = nullptr);

    void setPreset(KestruneCore::SafetyPreset preset);
    QToolButton& segment(KestruneCore::SafetyPreset preset);

signals:
    void presetChosen(KestruneCore::SafetyPreset preset);

private:
    std::array<QToolButton*, KestruneCore::kAllSafetyPresets.size()> segments_{};
};
