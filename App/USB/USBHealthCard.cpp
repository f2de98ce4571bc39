/*
 * Draws the body of the health card for one of three states: a check in progress, a finished
 * result, or the choice of a check to start. setInputs() picks the state, empties the body and
 * builds it anew, and the constructor takes the same path with default inputs. The buttons just
 * emit signals, so the display changes when new inputs arrive, not on the click itself.
 */
#include "App/USB/USBHealthCard.h"

#include <cmath>

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "KestruneSupport/ByteCountFormatter.h"

using namespace KestruneCore;
using USBStyle::Font;

std::string USBHealthCard::summary(const HealthCheckResult& r) {
    // A count of exactly 1 takes the singular, so 0 gives "0 errors". Seconds are cut, not
    // rounded: 812.9 prints as "812s".
    return fmt::format("Verified {} of {} \u2014 {} error{} \u00B7 {}s",
                       KestruneSupport::ByteCountFormatter::fileStyle(r.verifiedCapacityBytes),
                       KestruneSupport::ByteCountFormatter::fileStyle(r.totalCapacityBytes), r.errorsDetected,
                       r.errorsDetected == 1 ? "" : "s",
                       static_cast<long long>(std::trunc(r.durationSeconds)));
}

USBHealthCard::USBHealthCard(QWidget* parent) : USBCard(tr("HEALTH"), parent) {
    setObjectName(QStringLiteral("healthCard"));
    // shown_ is still empty here and so differs from any Inputs. This call therefore draws the
    // idle state, with both buttons disabled because canRun defaults to false.
    setInputs({});
}

void USBHealthCard::addRunButtons(bool enabled) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* quick = new QPushButton(tr("Quick check (~5 min)"));
    quick->setObjectName(QStringLiteral("quick"));
    auto* full = new QPushButton(tr("Full check (slow)"));
    full->setObjectName(QStringLiteral("full"));
    for (auto* b : {quick, full}) {
        b->setEnabled(enabled);
        row->addWidget(b);
    }
    row->addStretch();
    connect(quick, &QPushButton::clicked, this, [this] { emit runRequested(HealthMode::sampling); });
    connect(full, &QPushButton::clicked, this, [this] { emit runRequested(HealthMode::full); });
    body()->addLayout(row);
}

void USBHealthCard::setInputs(const Inputs& in) {
    // Equal inputs keep the present widgets, so repeated updates do not rebuild the buttons.
    if (shown_ == in)
        return;
    shown_ = in;
    USBStyle::clear(body());
    // The order sets the priority: running hides an earlier result, and a result hides an error.
    if (in.isRunning) {
        auto* row = USBStyle::busyRow(tr("Running health check\u2026"));
        row->addStretch();
        auto* cancel = new QPushButton(tr("Cancel"));
        cancel->setObjectName(QStringLiteral("cancel"));
        connect(cancel, &QPushButton::clicked, this, &USBHealthCard::cancelRequested);
        row->addWidget(cancel);
        body()->addLayout(row);
    } else if (in.result) {
        const bool bad = in.result->isLikelyCounterfeit;
        auto* title =
            USBStyle::label(bad ? tr("Counterfeit / failing flash detected") : tr("Drive looks healthy"),
                            Font::callout, bad ? USBStyle::red() : USBStyle::green(), true);
        title->setObjectName(QStringLiteral("verdict"));
        auto* column = new QVBoxLayout;
        column->setSpacing(4);
        column->addWidget(title);
        auto* s = USBStyle::label(QString::fromStdString(summary(*in.result)), Font::caption,
                                  USBStyle::secondary());
        s->setObjectName(QStringLiteral("summary"));
        column->addWidget(s);
        body()->addLayout(column);
    } else {
        if (in.error) {
            body()->addWidget(USBStyle::errorLabel(QString::fromStdString(*in.error)));
        } else {
            auto* intro = USBStyle::label(
                tr("Detect fake-capacity or failing flash. Both modes write temporary test files to the "
                   "drive \u2014 "
                   "Quick samples 30 spots (~3 GB), Full writes and verifies all free space."),
                Font::callout, USBStyle::secondary());
            intro->setWordWrap(true);
            body()->addWidget(intro);
        }
        // Runs with the error as well as with the introduction, so a failed check can be started
        // again. A finished result offers no run buttons.
        addRunButtons(in.canRun);
    }
}
