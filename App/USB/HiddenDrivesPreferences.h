#pragma once

#include <QWidget>

#include "KestruneCore/Services/USB/HiddenDrivesStore.h"

class QVBoxLayout;

// The Preferences section of hidden drives: one row per hidden identity with Restore, and
// "Restore all hidden drives"; a hint when nothing is hidden. Follows the store as it changes.
class HiddenDrivesPreferences : public QWidget {
    Q_OBJECT
public:
    explicit HiddenDrivesPreferences(KestruneCore::HiddenDrivesStore& store, QWidget* parent = nullptr);

private:
    void refresh();

    KestruneCore::HiddenDrivesStore& store_;
    QVBoxLayout* rows_;
    KestruneCore::Observable<KestruneCore::HiddenDrivesStore::HiddenSet>::Subscription sink_;
};
