#pragma once

#include <QWidget>

class LibraryViewModel;
namespace KestruneCore {
class HiddenDrivesStore;
struct FingerprintBackfillSummary;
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
    LibraryViewModel& library_;
};
