#pragma once

#include <QWidget>

class LibraryViewModel;
namespace KestruneCore {
class HiddenDrivesStore;
}

// The Preferences window: grading thresholds, fingerprinting, the DJ gear to check against, the
// hidden USB drives.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    // The hidden drives are those of the process-wide store unless a store is given.
    explicit SettingsView(LibraryViewModel& library, QWidget* parent = nullptr,
                          KestruneCore::HiddenDrivesStore* hiddenDrives = nullptr);
    static QString vendorLabel(int vendor);

protected:
    // Escape closes the window, as it does a dialog.
    void keyPressEvent(QKeyEvent* event) override;

private:
    LibraryViewModel& library_;
};
