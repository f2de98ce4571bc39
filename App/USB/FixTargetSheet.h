#pragma once

#include <string>

#include <QDialog>

#include "App/USB/USBViewModel.h"

// Asks where to apply one finding's fix: to the file on the stick (only for the three renames),
// by hand after revealing the file in the file manager, or not at all. It only reports the
// choice; the view model acts on it.
class FixTargetSheet : public QDialog {
    Q_OBJECT
public:
    explicit FixTargetSheet(const USBViewModel::PendingFix& pending, QWidget* parent = nullptr);

    const USBViewModel::PendingFix& pending() const { return pending_; }

    static bool hasAutomatedFix(const KestruneCore::CompatibilityIssue& issue);
    static std::string sheetTitle(const KestruneCore::CompatibilityIssue& issue);
    static std::string actionDescription(const KestruneCore::CompatibilityIssue& issue);

signals:
    void picked(USBViewModel::PendingFix::FixTarget target);

private:
    USBViewModel::PendingFix pending_;
};
