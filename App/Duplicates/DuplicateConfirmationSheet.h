#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <QDialog>

#include "KestruneCore/Models/FileAction.h"
#include "KestruneCore/Models/Track.h"

class QComboBox;
class QLabel;
class QPushButton;

// The question before the checked duplicates move: how many, how large, where to, which files,
// and for a review folder what to do with a name already there. It moves nothing itself and
// never closes itself: it reports the decision, and its owner ends it.
class DuplicateConfirmationSheet : public QDialog {
    Q_OBJECT
public:
    struct Destination {
        enum class Kind { reviewFolder, trash };
        Kind kind = Kind::trash;
        std::filesystem::path folder; // reviewFolder
    };

    DuplicateConfirmationSheet(Destination destination, std::vector<KestruneCore::Track> tracks,
                               std::function<void()> onCancel,
                               std::function<void(KestruneCore::ConflictStrategy)> onProceed,
                               QWidget* parent = nullptr);

    // "Move 3 files to Review Folder?" / "Move 1 files to ⌫ Trash?"
    QString title() const;
    std::int64_t totalSize() const;
    // "Move 3 files →"
    QString moveButtonText() const;
    KestruneCore::ConflictStrategy conflictStrategy() const;
    void setConflictStrategy(KestruneCore::ConflictStrategy strategy);

    QPushButton& moveButton() { return *move_; }
    QPushButton& cancelButton() { return *cancel_; }
    QLabel& destinationLabel() { return *destinationLabel_; }
    // Null for the Trash.
    QComboBox* strategyPicker() { return picker_; }

    void reject() override; // Escape: the cancel callback, nothing else

private:
    Destination destination_;
    std::vector<KestruneCore::Track> tracks_;
    std::function<void()> onCancel_;
    std::function<void(KestruneCore::ConflictStrategy)> onProceed_;
    QComboBox* picker_ = nullptr;
    QPushButton* move_;
    QPushButton* cancel_;
    QLabel* destinationLabel_;
};
