/*
 * Builds the transport controls and slides them in and out as the player gains or loses its track.
 * Signals from the player lead to one refresh, which picks the slide's target and copies the
 * player's state into the widgets; clicks and scrubbing go to the player, whose signals bring the
 * result back. The slide changes a single fraction, from which the bar's height follows, while the
 * contents keep their full height. During a scrub the dragged position stands in for the playhead
 * until the release seeks.
 */
#include "App/Player/GlobalPlayerBar.h"

#include "App/Player/PlayerEngine.h"
#include "App/Player/PlayerFormat.h"
#include "App/Shared/Icons.h"
#include "App/Shared/QtText.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QToolButton>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>

GlobalPlayerBar::GlobalPlayerBar(PlayerEngine& player, QWidget* parent)
    : QWidget(parent), player_(player), content_(new QWidget(this)), slide_(new QVariantAnimation(this)) {
    // The contents keep their full height and are clipped by the bar, so the part that shows is
    // their top: the bar seems to rise from below the window's edge rather than unfold.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The bar paints no background of its own: the contents fill theirs and are at least as tall
    // as the part that shows.
    setAttribute(Qt::WA_OpaquePaintEvent);
    content_->setAutoFillBackground(true);
    // Lets the bar hear of layout requests inside the contents, which do not reach it as a resize.
    content_->installEventFilter(this);
    auto* outer = new QVBoxLayout(content_);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // Widgets made without a parent here get one when their layout is attached to the contents,
    // which then own them.
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    outer->addWidget(line);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(14);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    playButton_ = new QToolButton;
    playButton_->setAutoRaise(true);
    stopButton_ = new QToolButton;
    stopButton_->setAutoRaise(true);
    stopButton_->setIcon(Icons::symbol("stop.fill"));
    stopButton_->setToolTip(tr("Stop (reset to start)"));
    buttons->addWidget(playButton_);
    buttons->addWidget(stopButton_);
    row->addLayout(buttons);

    auto* titleBlock = new QWidget;
    titleBlock->setMinimumWidth(160);
    auto* names = new QVBoxLayout(titleBlock);
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(1);
    title_ = new QLabel;
    // Plain text, so that a name with angle brackets shows as written instead of being read as
    // markup.
    title_->setTextFormat(Qt::PlainText);
    QFont medium = title_->font();
    medium.setWeight(QFont::Medium);
    title_->setFont(medium);
    file_ = new QLabel;
    file_->setTextFormat(Qt::PlainText);
    file_->setForegroundRole(QPalette::PlaceholderText);
    QFont small = file_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    file_->setFont(small);
    names->addWidget(title_);
    names->addWidget(file_);
    row->addWidget(titleBlock);

    slider_ = new QSlider(Qt::Horizontal);
    // With no page step, a click in the groove does not move the value; seeking is left to
    // dragging the handle.
    slider_->setPageStep(0);
    row->addWidget(slider_, 1);
    time_ = new QLabel;
    time_->setFixedWidth(92);
    time_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(small.pointSizeF());
    time_->setFont(digits);
    time_->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(time_);
    outer->addLayout(row);

    connect(playButton_, &QToolButton::clicked, this, [this] {
        if (player_.isPlaying())
            player_.pause();
        else
            player_.play();
    });
    connect(stopButton_, &QToolButton::clicked, this, [this] { player_.stop(); });
    connect(slider_, &QSlider::sliderPressed, this, [this] {
        // Starts from the playhead, so that a press released without a move does not seek to the
        // value of an earlier scrub.
        scrubValue_ = player_.playheadSeconds();
        isScrubbing_ = true;
    });
    connect(slider_, &QSlider::sliderMoved, this, [this](int ms) {
        scrubValue_ = ms / 1000.0;
        refresh();
    });
    connect(slider_, &QSlider::sliderReleased, this, [this] {
        // Seeks while the scrub still counts, so that the refreshes this sets off show the chosen
        // position; only then does the playhead take over again.
        player_.seek(scrubValue_);
        isScrubbing_ = false;
        refresh();
    });
    // These two signals share one signature and fit one list; the others carry arguments of
    // different types.
    for (auto signal : {&PlayerEngine::loadedTrackChanged, &PlayerEngine::metronomeChanged})
        connect(&player_, signal, this, &GlobalPlayerBar::refresh);
    connect(&player_, &PlayerEngine::isPlayingChanged, this, &GlobalPlayerBar::refresh);
    connect(&player_, &PlayerEngine::playheadChanged, this, &GlobalPlayerBar::refresh);
    connect(&player_, &PlayerEngine::durationChanged, this, &GlobalPlayerBar::refresh);

    slide_->setDuration(kSlideMilliseconds);
    slide_->setEasingCurve(QEasingCurve::OutCubic);
    // Only a running slide moves the bar: setting the next slide's ends on a stopped animation
    // reports a value too.
    connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        if (slide_->state() == QAbstractAnimation::Running)
            setRevealed(value.toDouble());
    });
    // An animation that starts where it ends reports no value: the end settles it.
    connect(slide_, &QVariantAnimation::finished, this, [this] { setRevealed(slideTarget_); });
    hide();
    refresh();
}

// Only the height shrinks with the slide: contents 50 pixels high and half revealed give a bar of
// 25.
QSize GlobalPlayerBar::sizeHint() const {
    const QSize full = content_->sizeHint();
    return {full.width(), static_cast<int>(std::lround(full.height() * revealed_))};
}

QSize GlobalPlayerBar::minimumSizeHint() const {
    return {content_->minimumSizeHint().width(), sizeHint().height()};
}

void GlobalPlayerBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    content_->setGeometry(0, 0, width(), content_->sizeHint().height());
}

// The target is compared, not the current position, so repeated refreshes during a slide do not
// restart it. It is set before the slide starts, because setRevealed() hides a bar at 0 unless the
// target says it is on its way up.
void GlobalPlayerBar::slideTo(double revealed) {
    if (slideTarget_ == revealed)
        return;
    slideTarget_ = revealed;
    slide_->stop();
    if (revealed > 0)
        show();
    // Turning back halfway goes on from where the bar is, at the same speed.
    slide_->setStartValue(revealed_);
    slide_->setEndValue(revealed);
    // The time is the share of the way left: from 0.25 back to 0 it is 220 * 0.25 = 55 ms. It is
    // at least 1 ms, also when there is no way to go.
    slide_->setDuration(
        std::max(1, static_cast<int>(std::lround(kSlideMilliseconds * std::fabs(revealed - revealed_)))));
    slide_->start();
}

// The fraction has to be stored first, since sizeHint() works from it. The contents are placed
// here too, because a bar whose height stays the same gets no resize event.
void GlobalPlayerBar::setRevealed(double revealed) {
    revealed_ = revealed;
    setFixedHeight(sizeHint().height());
    content_->setGeometry(0, 0, width(), content_->sizeHint().height());
    if (revealed <= 0 && slideTarget_ <= 0)
        hide();
}

double GlobalPlayerBar::currentSeconds() const {
    return isScrubbing_ ? scrubValue_ : player_.playheadSeconds();
}

void GlobalPlayerBar::refresh() {
    const auto& track = player_.loadedTrack();
    slideTo(track ? 1 : 0);
    // Sliding out, the bar keeps showing the track it had.
    if (!track)
        return;
    const bool playing = player_.isPlaying();
    playButton_->setIcon(Icons::symbol(playing ? "pause.fill" : "play.fill"));
    playButton_->setToolTip(playing ? tr("Pause") : tr("Play"));
    title_->setText(shownText(track->displayName()));
    file_->setText(shownPath(std::filesystem::path(track->fingerprint.absolutePath).filename()));
    const double duration = player_.durationSeconds();
    slider_->setEnabled(duration > 0);
    // Milliseconds, so 185.5 seconds give 185500. A duration of 0 still gives a maximum of 10,
    // which keeps the range from being empty.
    const int maximum = static_cast<int>(std::lround(std::max(duration, 0.01) * 1000));
    if (slider_->maximum() != maximum)
        slider_->setRange(0, maximum);
    // While the handle is held the user moves it; writing the playhead into it would pull it away.
    if (!slider_->isSliderDown()) {
        const double value = currentSeconds();
        slider_->setValue(std::isfinite(value) ? static_cast<int>(std::lround(value * 1000)) : 0);
    }
    time_->setText(PlayerFormat::time(currentSeconds()) + QStringLiteral(" / ") +
                   PlayerFormat::time(duration));
}

bool GlobalPlayerBar::eventFilter(QObject* watched, QEvent* event) {
    // New texts or a first polish change the contents' height: the bar follows at once.
    if (watched == content_ && event->type() == QEvent::LayoutRequest)
        setRevealed(revealed_);
    return QWidget::eventFilter(watched, event);
}
