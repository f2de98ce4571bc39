#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QWidget>

class LibraryViewModel;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QVBoxLayout;
namespace KestruneCore {
class HiddenDrivesStore;
struct FingerprintBackfillSummary;
struct GradingSettings;
} // namespace KestruneCore

// The Preferences window: grading thresholds, fingerprinting, the DJ gear to check against, the
// hidden USB drives.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    // The hidden drives are those of the process-wide store unless a store is given.
    explicit SettingsView(LibraryViewModel& library, QWidget* parent = nullptr,
                          KestruneCore::HiddenDrivesStore* hiddenDrives = nullptr);
    static QString vendorLabel(int vendor);
    // What the fingerprint job tells at its end: the tracks printed of those it took on, and why the
    // others got no print.
    static QString fingerprintJobOutcome(const KestruneCore::FingerprintBackfillSummary& summary);

protected:
    // Escape closes the window, as it does a dialog.
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The window's groups, top to bottom.
    QGroupBox* makeLossyGroup();
    QGroupBox* makeLosslessGroup();
    QGroupBox* makeFileActionsGroup();
    QGroupBox* makeDuplicatesGroup();
    QHBoxLayout* makeMatchThresholdRow();
    void addComputeFingerprints(QVBoxLayout& layout);
    QGroupBox* makeGearGroup();
    QComboBox* makeGradingPicker(const std::vector<std::int64_t>& options,
                                 const std::function<QString(std::int64_t)>& label,
                                 std::int64_t KestruneCore::GradingSettings::*threshold);

    LibraryViewModel& library_;
};
