#pragma once

#include <QWidget>

class LibraryViewModel;

// The Preferences window: grading thresholds, fingerprinting, the DJ gear to check against.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(LibraryViewModel& library, QWidget* parent = nullptr);
    static QString vendorLabel(int vendor);

private:
    LibraryViewModel& library_;
};
