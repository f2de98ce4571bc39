#pragma once

#include <optional>
#include <string>

#include <QDialog>

#include "App/USB/USBViewModel.h"
#include "KestruneCore/Models/USB/FormatPreset.h"
#include "KestruneCore/Services/USB/FormatCoordinator.h"
#include "KestruneCore/Services/USB/VolumeNameValidator.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

// The wizard that formats a drive: preset, volume name, typed confirmation, the run and its
// outcome. The drive is pinned when the sheet opens: its id, identity and name stay those of
// the drive the user saw, whatever the selection does meanwhile, and the outcome shown is that
// drive's.
class FormatSheet : public QDialog {
    Q_OBJECT
public:
    enum class Step { pickPreset, configure, confirm, running, done };

    explicit FormatSheet(USBViewModel& viewModel, QWidget* parent = nullptr);

    Step step() const { return step_; }
    const KestruneCore::FormatPreset& selectedPreset() const { return selectedPreset_; }
    void selectPreset(const KestruneCore::FormatPreset& preset);
    // The name to type: the pinned drive's volume name, its id when the name is absent or empty,
    // "the drive" when no drive was selected.
    std::string driveCurrentName() const;
    bool typedConfirmationMatches() const;
    bool validatedVolumeNameOK() const;
    std::string presetSummary() const;
    std::string stepTitle() const;
    const std::optional<std::string>& warning() const { return warning_; }
    const std::optional<USBViewModel::PinnedDrive>& pinnedDrive() const { return pinned_; }

    QLineEdit& volumeNameField() { return *volumeName_; }
    QLineEdit& confirmationField() { return *confirmation_; }
    // The footer's step button: "Next", "Format" or "Done"; hidden while running.
    QPushButton& actionButton() { return *action_; }
    QPushButton& cancelButton() { return *cancel_; }

private:
    void setStep(Step step);
    void runGuard();
    void beginFormat();
    void refresh();
    void buildPresetPage();
    void buildDonePage();
    void onAction();

    USBViewModel& viewModel_;
    std::optional<USBViewModel::PinnedDrive> pinned_;
    std::optional<std::string> pinnedName_;
    // Why the format did not start (the drive was being formatted already).
    std::optional<QString> notStarted_;
    KestruneCore::FormatPreset selectedPreset_;
    Step step_ = Step::pickPreset;
    std::optional<std::string> warning_;
    KestruneCore::VolumeNameValidator validator_;
    KestruneCore::FormatCoordinator coordinator_;

    QLabel* title_;
    QStackedWidget* pages_;
    QVBoxLayout* presetRows_;
    QLineEdit* volumeName_;
    QLabel* presetSummary_;
    QWidget* warningRow_;
    QLabel* warningText_;
    QLabel* confirmText_;
    QLineEdit* confirmation_;
    QVBoxLayout* doneLayout_;
    QPushButton* cancel_;
    QPushButton* action_;
};
