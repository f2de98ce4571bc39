/*
 * Shows a running library scan as a bar, a file count, a speed, a time left and a count of files
 * still being analysed. It keeps no scan state: each scanStateChanged makes update() read
 * everything afresh from the library and show or hide the parts. The cancel button only passes the
 * request on to the library.
 */
#include "App/Library/ScanProgressBanner.h"

#include <cmath>

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "App/Shared/Icons.h"
#include "App/Library/LibraryViewModel.h"

// Rounds before choosing the form, so 59.6 becomes 60 and reads "1m 0s left", never "60s left".
// From an hour on the seconds are dropped: 3725 gives "1h 2m left".
QString ScanProgressBanner::formatETA(double seconds) {
    const long long s = std::llround(seconds);
    if (s > 3599)
        return QString::fromStdString(fmt::format("{}h {}m left", s / 3600, (s % 3600) / 60));
    if (s > 59)
        return QString::fromStdString(fmt::format("{}m {}s left", s / 60, s % 60));
    return QString::fromStdString(fmt::format("{}s left", s));
}

ScanProgressBanner::ScanProgressBanner(LibraryViewModel& library, QWidget* parent)
    : QWidget(parent), library_(library) {
    // Without this the tinted Window colour set below would not be painted.
    setAutoFillBackground(true);
    QPalette p = palette();
    QColor accent = p.color(QPalette::Highlight);
    accent.setAlphaF(0.1f);
    p.setColor(QPalette::Window, accent);
    setPalette(p);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 10, 16, 10);
    layout->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    bar_ = new QProgressBar;
    bar_->setTextVisible(false);
    bar_->setMaximumHeight(8);
    row->addWidget(bar_, 1);
    auto* cancel = new QToolButton;
    cancel->setIcon(Icons::symbol("stop.circle"));
    cancel->setToolTip(tr("Cancel scan"));
    cancel->setAutoRaise(true);
    connect(cancel, &QToolButton::clicked, this, [this] { library_.cancelScan(); });
    row->addWidget(cancel);
    layout->addLayout(row);
    auto* details = new QHBoxLayout;
    details->setSpacing(14);
    count_ = new QLabel;
    count_->setTextFormat(Qt::RichText); // only numbers and fixed words, never data
    speed_ = new QLabel;
    eta_ = new QLabel;
    pending_ = new QLabel;
    pending_->setTextFormat(Qt::RichText);
    for (QLabel* l : {count_, speed_, eta_, pending_})
        details->addWidget(l);
    details->addStretch();
    layout->addLayout(details);
    connect(&library_, &LibraryViewModel::scanStateChanged, this, &ScanProgressBanner::update);
    update();
}

// Hides QWidget::update(), so a call in this class refreshes the contents and doesn't just ask for
// a repaint.
void ScanProgressBanner::update() {
    const ScanPhase& phase = library_.scanPhase();
    const bool show = phase.kind == ScanPhase::Kind::scanning &&
                      library_.activeScanKind() != KestruneCore::SourceKind::duplicateSource;
    setVisible(show);
    if (!show)
        return;
    if (auto f = library_.scanProgressFraction()) {
        // The range is set again each time because the other branch may have left the bar in busy
        // mode. A fraction of 0.375 becomes 375.
        bar_->setRange(0, 1000);
        bar_->setValue(static_cast<int>(*f * 1000));
    } else {
        // An equal minimum and maximum make Qt show a busy bar, used while no fraction is known.
        bar_->setRange(0, 0);
    }
    count_->setText(phase.total ? tr("<b>%1</b> / %2 files").arg(phase.processed).arg(*phase.total)
                                : tr("<b>%1</b> files").arg(phase.processed));
    const double fps = library_.filesPerSecond();
    speed_->setVisible(fps > 0);
    speed_->setText(QString::fromStdString(fmt::format("{:.1f} / sec", fps)));
    const auto eta = library_.estimatedSecondsRemaining();
    eta_->setVisible(eta && *eta > 0);
    if (eta && *eta > 0)
        eta_->setText(formatETA(*eta));
    const int pending = library_.pendingAnalysisCount();
    pending_->setVisible(pending >= 1);
    pending_->setText(tr("<b>%1</b> analyzing").arg(pending));
}
