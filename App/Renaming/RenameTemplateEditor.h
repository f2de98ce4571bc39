#pragma once

#include <optional>
#include <vector>

#include <QWidget>

#include "KestruneCore/Services/Renaming/FilenameTemplate.h"

class QLabel;
class QLineEdit;
class QToolButton;

// The top of the rename review: the preset chips, the template field, the list of placeholders
// and the live preview of one sample track's new name. The template text belongs to the owner:
// every keystroke and chip click reports it, and the owner's text comes back through setTemplate.
class RenameTemplateEditor : public QWidget {
    Q_OBJECT
public:
    RenameTemplateEditor(std::optional<KestruneCore::Track> previewTrack,
                         std::optional<KestruneCore::ReadTags> previewTags, QWidget* parent = nullptr);

    void setTemplate(const QString& text);
    QString templateText() const;

    // "→ New Name.mp3", or "→ (empty — would skip)" when the template yields no name; empty without
    // a sample track.
    QString previewLine() const;
    static QString previewLine(const QString& templateText, const KestruneCore::Track& track,
                               const KestruneCore::ReadTags& tags);
    // "Placeholders: {title} {artist} …".
    static QString placeholderHint();

    QLineEdit& field() { return *field_; }
    const std::vector<QToolButton*>& chips() const { return chips_; }
    QLabel& previewLabel() { return *preview_; }

signals:
    void templateEdited(const QString& text);

private:
    void update();

    std::optional<KestruneCore::Track> previewTrack_;
    std::optional<KestruneCore::ReadTags> previewTags_;
    std::vector<QToolButton*> chips_;
    QLineEdit* field_;
    QLabel* preview_ = nullptr;
};
