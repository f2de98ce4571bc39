/*
 * Draws the body of the speed test card: a busy row, the measured figures with a verdict, or a
 * button to start the test. setInputs() chooses among them and rebuilds the body from nothing. The
 * verdict arrives ready-made in the result; the functions here only translate it into a badge
 * text, a sentence and a colour, and do not derive it from the figures. A click on the button
 * emits runRequested() and leaves the display as it is until new inputs come.
 */
#include "App/USB/USBPerformanceCard.h"

#include <cmath>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <fmt/format.h>

using namespace KestruneCore;
using USBStyle::Font;

std::string USBPerformanceCard::formatMBs(double value) {
    // The unrounded value decides the form: 9.94 prints as "9.9 MB/s", while 10.9 is cut to "10
    // MB/s".
    if (value < 10)
        return fmt::format("{:.1f} MB/s", value);
    return fmt::format("{} MB/s", static_cast<long long>(std::trunc(value)));
}

std::string USBPerformanceCard::badgeTitle(SpeedVerdict verdict) {
    // badgeTitle(), djTranslation() and verdictColor() each switch over the same verdicts, so a
    // new verdict needs a case in all three. Without one it falls through to the text and colour
    // of fail.
    switch (verdict) {
    case SpeedVerdict::excellent:
        return "Excellent \u2014 4-deck PRO DJ LINK";
    case SpeedVerdict::good:
        return "Good \u2014 solo CDJ-3000";
    case SpeedVerdict::sluggish:
        return "Sluggish \u2014 browsing will lag";
    case SpeedVerdict::fail:
        break;
    }
    return "Too slow \u2014 replace this drive";
}

std::string USBPerformanceCard::djTranslation(SpeedVerdict verdict) {
    switch (verdict) {
    case SpeedVerdict::excellent:
        return "Handles four-deck PRO DJ LINK sharing without lag.";
    case SpeedVerdict::good:
        return "Fine for a single CDJ-3000 with a typical library.";
    case SpeedVerdict::sluggish:
        return "Works, but folder browsing on CDJs will feel slow with large libraries.";
    case SpeedVerdict::fail:
        break;
    }
    return "Below the realistic CDJ threshold. Use a different drive.";
}

QColor USBPerformanceCard::verdictColor(SpeedVerdict verdict) {
    switch (verdict) {
    case SpeedVerdict::excellent:
        return USBStyle::green();
    case SpeedVerdict::good:
        return USBStyle::blue();
    case SpeedVerdict::sluggish:
        return USBStyle::orange();
    case SpeedVerdict::fail:
        break;
    }
    return USBStyle::red();
}

USBPerformanceCard::USBPerformanceCard(QWidget* parent) : USBCard(tr("PERFORMANCE"), parent) {
    setObjectName(QStringLiteral("performanceCard"));
    // Draws the idle state at once: shown_ is empty and cannot equal the default inputs. The run
    // button starts disabled, as canRun is false.
    setInputs({});
}

void USBPerformanceCard::setInputs(const Inputs& in) {
    if (shown_ == in)
        return;
    shown_ = in;
    USBStyle::clear(body());
    // A running test hides the previous result, and a result hides an error.
    if (in.isRunning) {
        auto* row = USBStyle::busyRow(tr("Running speed test\u2026 ~30 seconds"), USBStyle::secondary());
        row->addStretch();
        body()->addLayout(row);
    } else if (in.result) {
        const auto& r = *in.result;
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(20);
        grid->setVerticalSpacing(4);
        // The order here is the order of the grid's rows, 0 to 3, with the name in column 0 and
        // the figure in column 1.
        const std::pair<QString, double> rows[] = {{tr("Sequential read"), r.sequentialReadMBs},
                                                   {tr("Sequential write"), r.sequentialWriteMBs},
                                                   {tr("Random 4K read"), r.random4KReadMBs},
                                                   {tr("Random 4K write"), r.random4KWriteMBs}};
        int i = 0;
        for (const auto& [name, value] : rows) {
            grid->addWidget(USBStyle::label(name, Font::callout, USBStyle::secondary()), i, 0);
            auto* v = USBStyle::label(QString::fromStdString(formatMBs(value)), Font::callout);
            v->setObjectName(QStringLiteral("figure"));
            grid->addWidget(v, i, 1);
            ++i;
        }
        // Column 2 holds no widget and takes the spare width, which keeps the figures close to
        // their names.
        grid->setColumnStretch(2, 1);
        body()->addLayout(grid);
        const QColor color = verdictColor(r.verdict);
        auto* badge =
            USBStyle::label(QString::fromStdString(badgeTitle(r.verdict)), Font::callout, color, true);
        badge->setObjectName(QStringLiteral("badge"));
        QColor fill = color;
        // The badge's background is its text colour at 18 % opacity. name(HexArgb) below is needed
        // to carry the alpha into the style sheet, since the plain name() used for the text leaves
        // it out.
        fill.setAlphaF(0.18f);
        badge->setStyleSheet(
            QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px; padding: 4px 10px; }")
                .arg(color.name(), fill.name(QColor::HexArgb)));
        // The alignment keeps the badge at its own width; without it the tinted background would
        // stretch across the card.
        body()->addWidget(badge, 0, Qt::AlignLeft);
        auto* sentence = USBStyle::label(QString::fromStdString(djTranslation(r.verdict)), Font::callout,
                                         USBStyle::secondary());
        sentence->setObjectName(QStringLiteral("sentence"));
        body()->addWidget(sentence);
    } else {
        if (in.error) {
            body()->addWidget(USBStyle::errorLabel(QString::fromStdString(*in.error)));
        }
        // The error stays above the button, whose text then offers a retry; canRun still decides
        // whether it can be pressed.
        auto* run = new QPushButton(in.error ? tr("Try again") : tr("Run speed test"));
        run->setObjectName(QStringLiteral("run"));
        run->setEnabled(in.canRun);
        connect(run, &QPushButton::clicked, this, &USBPerformanceCard::runRequested);
        body()->addWidget(run, 0, Qt::AlignLeft);
    }
}
