/*
 * Rebuilds a list of rows from scratch each time the store of hidden drives reports a change. The
 * buttons alter only the store, and the rows follow through the subscription, so the widget keeps
 * no second copy of the set that could drift from it.
 */
#include "App/USB/HiddenDrivesPreferences.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/USB/USBCard.h"
#include "App/USB/USBSidebarView.h"

using namespace KestruneCore;
using USBStyle::Font;

HiddenDrivesPreferences::HiddenDrivesPreferences(HiddenDrivesStore& store, QWidget* parent)
    : QWidget(parent), store_(store) {
    setObjectName(QStringLiteral("hiddenDrivesPreferences"));
    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(0, 0, 0, 0);
    // Subscribes after rows_ is in place, because the callback runs refresh(), which uses that
    // layout.
    sink_ = store_.subscribe([this](const HiddenDrivesStore::HiddenSet&) { refresh(); });
}

void HiddenDrivesPreferences::refresh() {
    USBStyle::clear(rows_);
    const auto hidden = sortedHiddenDrives(store_.hidden());
    if (hidden.empty()) {
        auto* hint =
            USBStyle::label(tr("No drives are hidden. Right-click a drive in the USB tab to hide it."),
                            Font::callout, USBStyle::secondary());
        hint->setObjectName(QStringLiteral("hint"));
        hint->setWordWrap(true);
        rows_->addWidget(hint);
        return;
    }
    for (const auto& identity : hidden) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("hiddenRow"));
        auto* l = new QHBoxLayout(row);
        l->setContentsMargins(0, 0, 0, 0);
        auto* name = USBStyle::label(QString::fromStdString(identity.displayName()), Font::callout);
        name->setObjectName(QStringLiteral("name"));
        l->addWidget(name, 1);
        auto* restore = new QPushButton(tr("Restore"));
        restore->setObjectName(QStringLiteral("restore"));
        // The identity is captured by value, since `hidden` is gone by the time of a click. The
        // store's change leads back into refresh(), which removes this very button;
        // USBStyle::clear() defers the deletion, so the button outlives its own signal.
        connect(restore, &QPushButton::clicked, this, [this, identity] { store_.restore(identity); });
        l->addWidget(restore);
        rows_->addWidget(row);
    }
    auto* all = new QPushButton(tr("Restore all hidden drives"));
    all->setObjectName(QStringLiteral("restoreAll"));
    connect(all, &QPushButton::clicked, this, [this] { store_.clearAll(); });
    rows_->addWidget(all, 0, Qt::AlignLeft);
}
