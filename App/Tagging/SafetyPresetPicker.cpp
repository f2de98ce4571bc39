/*
 * Lays out a row of checkable buttons, one per entry of kAllSafetyPresets, and finds a preset's
 * button by its position in that array. A click toggles the button by itself and then emits
 * presetChosen, so the owner has to answer with setPreset, even for an unchanged value, to bring
 * the highlight back to one segment.
 */
#include "App/Tagging/SafetyPresetPicker.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

using namespace KestruneCore;

SafetyPresetPicker::SafetyPresetPicker(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* title = new QLabel(tr("Safety"));
    title->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(title);
    auto* group = new QFrame;
    group->setObjectName("segments");
    group->setStyleSheet("#segments { border: 1px solid rgba(128,128,128,0.3); border-radius: 6px; }");
    auto* segments = new QHBoxLayout(group);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    for (std::size_t i = 0; i < kAllSafetyPresets.size(); ++i) {
        const SafetyPreset preset = kAllSafetyPresets[i];
        auto* b = new QToolButton;
        b->setText(QString::fromStdString(displayName(preset)));
        b->setToolTip(QString::fromStdString(description(preset)).toHtmlEscaped());
        b->setCheckable(true);
        b->setAutoRaise(true);
        b->setStyleSheet(
            "QToolButton { padding: 5px 14px; border: none; }"
            "QToolButton:checked { background: palette(highlight); color: white; font-weight: 600; }");
        connect(b, &QToolButton::clicked, this, [this, preset] {
            // The owner's value decides the highlight, not the button's own toggle.
            emit presetChosen(preset);
        });
        segments->addWidget(b);
        // Same index as in kAllSafetyPresets; setPreset and segment rely on it.
        segments_[i] = b;
    }
    row->addWidget(group);
    row->addStretch();
    // Has to follow the loop, because setPreset dereferences every entry of segments_.
    setPreset(SafetyPreset::recommended);
}

// Checks the matching segment and unchecks the rest. setChecked does not emit clicked, so
// presetChosen is not sent and an owner may call this from its handler.
void SafetyPresetPicker::setPreset(SafetyPreset preset) {
    for (std::size_t i = 0; i < kAllSafetyPresets.size(); ++i)
        segments_[i]->setChecked(kAllSafetyPresets[i] == preset);
}

QToolButton& SafetyPresetPicker::segment(SafetyPreset preset) {
    for (std::size_t i = 0; i < kAllSafetyPresets.size(); ++i)
        if (kAllSafetyPresets[i] == preset)
            return *segments_[i];
    // A preset that is not in the array gets the first segment.
    return *segments_[0];
}
