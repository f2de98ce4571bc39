/*
 * Shows the loaded track with its tempo, key and waveform, and turns buttons, shortcuts, taps and
 * waveform gestures into calls on the shared player. The player's signals come back to two
 * refreshes: one for the track's texts and waveform, which ends in the other, for whatever changes
 * during playback. Both read the player afresh and can run any number of times. The zoom and the
 * tapped tempo are kept here, and the tapped tempo is dropped when the track changes. Waveforms
 * load off the thread and are applied only if their file is still the current one.
 */
#include "App/Player/PlayerView.h"

#include "App/Shared/OffThread.h"

#include "App/Player/PlayerEngine.h"
#include "App/Player/PlayerFormat.h"
#include "App/Player/WaveformView.h"
#include "App/Shared/CamelotColor.h"
#include "App/Shared/Icons.h"
#include "App/Shared/QtText.h"
#include "KestruneCore/Services/Analysis/WaveformCache.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

namespace {

// Each step multiplies: from 1 the zoom goes to 1.6, 2.56 and 4.096, so steps look alike at any
// zoom.
constexpr double kZoomStep = 1.6;
constexpr int kWaveformPoints = 2000;

// The button has no parent yet; the layout it is added to gives it one.
QToolButton* symbolButton(const char* symbol, const QString& tip) {
    auto* b = new QToolButton;
    b->setIcon(Icons::symbol(symbol));
    b->setToolTip(tip);
    return b;
}

// Takes the family from the system's fixed font but the size from the application's font, so that
// the digits match the texts around them.
QFont monospaced(double scale) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(QApplication::font().pointSizeF() * scale);
    return f;
}

// The colours go in as names of the form #rrggbb, so any transparency they have is lost.
QString keyPillStyle(const QColor& background, const QColor& text) {
    return QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px; padding: 2px 6px; "
                          "font-weight: bold; }")
        .arg(background.name(), text.name());
}

// Space belongs to the text field that has the focus.
bool textFieldHasFocus() {
    // Without a focused widget this is null, the casts give null too, and the answer is no.
    QWidget* w = QApplication::focusWidget();
    return qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
           qobject_cast<QAbstractSpinBox*>(w);
}

} // namespace

// The order matters: the header's labels must exist before their heights are fixed, and all
// controls before they are connected. The refreshes come last and fill in the present state, since
// the shared player may already hold a track that no signal will announce.
PlayerView::PlayerView(PlayerEngine& player, QWidget* parent) : QWidget(parent), player_(player) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 10, 16, 10);
    outer->setSpacing(8);
    outer->addLayout(buildHeader());
    keepHeaderHeight();
    waveformView_ = new WaveformView;
    waveformView_->setFixedHeight(130);
    outer->addWidget(waveformView_);
    outer->addLayout(buildTransport());

    connectControls();
    addShortcuts();
    connectPlayer();
    refreshTrack();
    refreshZoom();
}

QLayout* PlayerView::buildHeader() {
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    title_ = new QLabel;
    title_->setTextFormat(Qt::PlainText);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    fileName_ = new QLabel;
    fileName_->setTextFormat(Qt::PlainText);
    fileName_->setForegroundRole(QPalette::PlaceholderText);
    names->addWidget(title_);
    names->addWidget(fileName_);
    header->addLayout(names);
    header->addStretch();
    header->addWidget(buildReadout());
    return header;
}

// The header keeps its height with or without a track: the track table sits right below
// the panel, and a row that moved between press and release would take the click.
void PlayerView::keepHeaderHeight() {
    // A hidden widget normally gives up its room in the layout; these three are hidden and shown
    // as tracks come and go, and keep theirs.
    for (QWidget* w : {static_cast<QWidget*>(fileName_), readout_, keyColumn_}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }
    // An empty label would otherwise be free to be lower than one with text.
    for (QLabel* label : {title_, fileName_, bpmLabel_, bpmCaption_, keyName_})
        label->setMinimumHeight(label->fontMetrics().height());
    // The pill's padding and bold type come from its style sheet, so its height is measured with
    // the style applied and a sample key in it. The minimum stays after the sample is cleared.
    keyPill_->setStyleSheet(
        keyPillStyle(palette().color(QPalette::Window), palette().color(QPalette::WindowText)));
    keyPill_->setText(QStringLiteral("12A"));
    keyPill_->ensurePolished();
    keyPill_->setMinimumHeight(keyPill_->sizeHint().height());
    keyPill_->clear();
}

// The tempo and key of the loaded track, right-aligned in the header.
QWidget* PlayerView::buildReadout() {
    // One widget around tempo and key, so that both can be hidden together when no track is
    // loaded.
    readout_ = new QWidget;
    auto* readoutRow = new QHBoxLayout(readout_);
    readoutRow->setContentsMargins(0, 0, 0, 0);
    readoutRow->setSpacing(16);
    auto* bpmColumn = new QVBoxLayout;
    bpmColumn->setSpacing(2);
    bpmLabel_ = new QLabel;
    QFont big = bpmLabel_->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setWeight(QFont::DemiBold);
    big.setStyleHint(QFont::Monospace);
    bpmLabel_->setFont(big);
    bpmLabel_->setAlignment(Qt::AlignRight);
    bpmCaption_ = new QLabel(tr("Detected BPM"));
    bpmCaption_->setForegroundRole(QPalette::PlaceholderText);
    bpmCaption_->setAlignment(Qt::AlignRight);
    bpmColumn->addWidget(bpmLabel_);
    bpmColumn->addWidget(bpmCaption_);
    readoutRow->addLayout(bpmColumn);

    // A widget of its own inside the readout, because a track can have a tempo to show but no key.
    keyColumn_ = new QWidget;
    auto* keyLayout = new QVBoxLayout(keyColumn_);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    keyLayout->setSpacing(2);
    keyPill_ = new QLabel;
    keyPill_->setTextFormat(Qt::PlainText);
    keyPill_->setAlignment(Qt::AlignCenter);
    keyName_ = new QLabel;
    keyName_->setTextFormat(Qt::PlainText);
    keyName_->setForegroundRole(QPalette::PlaceholderText);
    keyName_->setAlignment(Qt::AlignRight);
    keyLayout->addWidget(keyPill_, 0, Qt::AlignRight);
    keyLayout->addWidget(keyName_);
    readoutRow->addWidget(keyColumn_);
    return readout_;
}

QLayout* PlayerView::buildTransport() {
    auto* transport = new QHBoxLayout;
    transport->setSpacing(12);
    rewindButton_ = symbolButton("backward.end.fill", tr("Rewind to start"));
    playButton_ = symbolButton("play.fill", tr("Play / Pause (Space)"));
    // The icon changes between play and pause; the fixed width, 24 pixels or more, keeps the
    // buttons beside it from moving.
    playButton_->setFixedWidth(std::max(24, playButton_->sizeHint().width()));
    stopButton_ = symbolButton("stop.fill", tr("Stop"));
    timeLabel_ = new QLabel;
    timeLabel_->setFont(monospaced(1.0));
    timeLabel_->setForegroundRole(QPalette::PlaceholderText);
    // Fixed as well, so that changing digits do not push the controls to the right of it.
    timeLabel_->setFixedWidth(110);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::VLine);
    divider->setFixedHeight(18);
    metronomeButton_ = symbolButton("metronome", tr("Toggle metronome clicks at the detected BPM"));
    metronomeButton_->setText(tr("Metronome"));
    metronomeButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    metronomeButton_->setCheckable(true);
    tapButton_ = symbolButton("hand.tap",
                              tr("Tap along with the beat to compute the tempo and compare with detection."));
    tapButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    tapButton_->setText(tr("TAP"));
    for (QWidget* w : {static_cast<QWidget*>(rewindButton_), static_cast<QWidget*>(playButton_),
                       static_cast<QWidget*>(stopButton_), static_cast<QWidget*>(timeLabel_),
                       static_cast<QWidget*>(divider), static_cast<QWidget*>(metronomeButton_),
                       static_cast<QWidget*>(tapButton_)})
        transport->addWidget(w);
    // Takes up the spare width and so holds the zoom controls at the right edge.
    transport->addStretch();
    transport->addLayout(buildZoomGroup());
    return transport;
}

QLayout* PlayerView::buildZoomGroup() {
    auto* zoomGroup = new QHBoxLayout;
    zoomGroup->setSpacing(4);
    zoomOutButton_ = symbolButton("minus.magnifyingglass", tr("Zoom out (Ctrl+\u2212)"));
    zoomLabel_ = new QLabel;
    zoomLabel_->setFont(monospaced(0.85));
    zoomLabel_->setForegroundRole(QPalette::PlaceholderText);
    zoomLabel_->setFixedWidth(28);
    zoomInButton_ = symbolButton("plus.magnifyingglass", tr("Zoom in (Ctrl++)"));
    resetZoomButton_ = symbolButton("arrow.up.left.and.arrow.down.right", tr("Reset zoom (Ctrl+0)"));
    for (QToolButton* b : {zoomOutButton_, zoomInButton_, resetZoomButton_})
        b->setAutoRaise(true);
    zoomGroup->addWidget(zoomOutButton_);
    zoomGroup->addWidget(zoomLabel_);
    zoomGroup->addWidget(zoomInButton_);
    zoomGroup->addWidget(resetZoomButton_);
    return zoomGroup;
}

// Nothing here updates the transport widgets directly: a command goes to the player, and its
// signals lead back to refreshTransport(). The zoom is the exception, as the player knows nothing
// of it.
void PlayerView::connectControls() {
    connect(rewindButton_, &QToolButton::clicked, this, [this] { player_.seek(0); });
    connect(playButton_, &QToolButton::clicked, this, [this] {
        if (player_.isPlaying())
            player_.pause();
        else
            player_.play();
    });
    connect(stopButton_, &QToolButton::clicked, this, [this] { player_.stop(); });
    // Listens for the toggle rather than the click, which is why refreshTransport() has to block
    // signals when it sets the check mark.
    connect(metronomeButton_, &QToolButton::toggled, this,
            [this](bool on) { player_.setMetronomeEnabled(on); });
    connect(tapButton_, &QToolButton::clicked, this, [this] { tapTempo(); });
    connect(zoomOutButton_, &QToolButton::clicked, this, &PlayerView::zoomOut);
    connect(zoomInButton_, &QToolButton::clicked, this, &PlayerView::zoomIn);
    connect(resetZoomButton_, &QToolButton::clicked, this, &PlayerView::resetZoom);

    connect(waveformView_, &WaveformView::seekRequested, this, [this](double s) { player_.seek(s); });
    connect(waveformView_, &WaveformView::zoomChanged, this, [this](double z) {
        // The waveform has already changed its zoom by itself, so only the panel's copy and the
        // buttons follow; setZoom() would hand the value back to it.
        zoom_ = z;
        refreshZoom();
    });
    connect(waveformView_, &WaveformView::beatOneChanged, this,
            [this](double s) { player_.setBeatOneOffsetSeconds(s); });
}

// Shortcuts of a disabled button do nothing; Space is the text field's while it has focus.
void PlayerView::addShortcuts() {
    auto shortcut = [this](const QKeySequence& keys, QToolButton* button) {
        auto* s = new QShortcut(keys, this);
        s->setContext(Qt::WindowShortcut);
        // Goes through the button's own click, so that key and mouse take the same path. The
        // button must be visible too, so the keys do nothing while the panel is hidden.
        connect(s, &QShortcut::activated, this, [button, keys] {
            if (!button->isEnabled() || !button->isVisible())
                return;
            if (keys == QKeySequence(Qt::Key_Space) && textFieldHasFocus())
                return;
            button->click();
        });
    };
    shortcut(QKeySequence(Qt::Key_Space), playButton_);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus), zoomOutButton_);
    // The equals key stands for plus, which on many keyboards is the same key with Shift.
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Equal), zoomInButton_);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_0), resetZoomButton_);
}

// Slots may take fewer arguments than the signal carries, so the new values are ignored here and
// read from the player instead. A successful load of another track runs refreshTrack() twice; the
// second run finds the path unchanged and does not load the waveform again.
void PlayerView::connectPlayer() {
    connect(&player_, &PlayerEngine::loadedTrackChanged, this, &PlayerView::refreshTrack);
    // A failed load may leave nothing loaded as before, which is no change of the loaded track.
    connect(&player_, &PlayerEngine::loadFinished, this, &PlayerView::refreshTrack);
    connect(&player_, &PlayerEngine::durationChanged, this, &PlayerView::refreshTransport);
    connect(&player_, &PlayerEngine::isPlayingChanged, this, &PlayerView::refreshTransport);
    connect(&player_, &PlayerEngine::playheadChanged, this, &PlayerView::refreshTransport);
    connect(&player_, &PlayerEngine::metronomeChanged, this, &PlayerView::refreshTransport);
}

void PlayerView::refreshTrack() {
    const auto& track = player_.loadedTrack();
    // A tapped tempo is the tempo of the track it was tapped on.
    const std::optional<KestruneSupport::UUID> trackID =
        track ? std::optional<KestruneSupport::UUID>(track->id) : std::nullopt;
    // Done before anything is shown, because refreshTransport() picks the tempo's caption by
    // whether a tapped tempo exists. With no track loaded the ID is empty, so unloading forgets
    // the tempo as well.
    if (trackID != tappedTrackID_)
        forgetTappedTempo();
    if (track) {
        title_->setText(shownText(track->displayName()));
        title_->setForegroundRole(QPalette::WindowText);
        fileName_->setText(shownPath(std::filesystem::path(track->fingerprint.absolutePath).filename()));
        fileName_->setVisible(true);
        readout_->setVisible(true);
        // Without a key the column is only hidden; its old text stays in the labels unseen until a
        // track with a key replaces it.
        keyColumn_->setVisible(track->key.has_value());
        if (track->key) {
            const QString code = QString::fromStdString(track->key->camelot());
            keyPill_->setText(code);
            keyPill_->setStyleSheet(keyPillStyle(CamelotColor::color(code), CamelotColor::textColor(code)));
            keyName_->setText(QString::fromStdString(track->key->displayName()));
        }
        waveformView_->setBeats(track->beats);
        loadWaveformIfNeeded(track->fingerprint.absolutePath);
    } else if (const auto& failure = player_.loadFailure()) {
        // Not "No track loaded": the user asked for this one and is told why it does not play.
        title_->setText(
            tr("Can't play %1")
                .arg(QString::fromStdString(
                    std::filesystem::path(failure->track.fingerprint.absolutePath).filename().string())));
        title_->setForegroundRole(QPalette::WindowText);
        fileName_->setText(failure->reason);
        fileName_->setVisible(true);
        readout_->setVisible(false);
        waveformView_->setBeats({});
        loadWaveformIfNeeded(std::nullopt);
    } else {
        title_->setText(tr("No track loaded"));
        title_->setForegroundRole(QPalette::PlaceholderText);
        fileName_->setVisible(false);
        readout_->setVisible(false);
        waveformView_->setBeats({});
        loadWaveformIfNeeded(std::nullopt);
    }
    // Needed even though loading a waveform refreshes too: for an unchanged path that call returns
    // early.
    refreshTransport();
}

void PlayerView::refreshTransport() {
    const bool loaded = player_.loadedTrack().has_value();
    // Only the controls that need a track are switched here; tapping works without one, and the
    // zoom buttons depend on the zoom alone.
    for (QToolButton* b : {rewindButton_, playButton_, stopButton_, metronomeButton_})
        b->setEnabled(loaded);
    playButton_->setIcon(Icons::symbol(player_.isPlaying() ? "pause.fill" : "play.fill"));
    timeLabel_->setText(PlayerFormat::time(player_.playheadSeconds()) + QStringLiteral(" / ") +
                        PlayerFormat::time(player_.durationSeconds()));
    {
        // Setting the check mark would otherwise emit the toggle and send the player's own state
        // back to it as a command.
        const QSignalBlocker block(metronomeButton_);
        metronomeButton_->setChecked(player_.metronomeEnabled());
    }
    bpmLabel_->setText(PlayerFormat::bpm(player_.metronomeBPM()));
    // Say where the figure comes from: only the analysis measured it.
    const auto& track = player_.loadedTrack();
    const bool beatless = track && track->tempoStability == KestruneCore::TempoStability::beatless;
    // The order decides: a tapped tempo wins over a detected one, and the two default captions are
    // left for tracks with neither. A beatless track that was tapped therefore reads "Tapped BPM".
    if (tappedBPM_)
        bpmCaption_->setText(tr("Tapped BPM"));
    else if (track && track->bpm)
        bpmCaption_->setText(tr("Detected BPM"));
    else if (beatless)
        bpmCaption_->setText(tr("Default BPM (no steady beat)"));
    else
        bpmCaption_->setText(tr("Default BPM (not detected)"));
    waveformView_->setDurationSeconds(player_.durationSeconds());
    waveformView_->setPlayheadSeconds(player_.playheadSeconds());
    waveformView_->setPlaying(player_.isPlaying());
    waveformView_->setBeatOneSeconds(player_.beatOneOffsetSeconds());
    // A track without a steady beat has no grid; the metronome's default tempo does not give it one.
    waveformView_->setBPM(beatless && !tappedBPM_ ? std::nullopt : std::optional(player_.metronomeBPM()));
    // While a waveform is loading, has failed or was dropped, the view gets an empty one with the
    // right duration, which also replaces the shape of the track before.
    if (!waveform_) {
        KestruneCore::WaveformData empty;
        empty.durationSeconds = player_.durationSeconds();
        waveformView_->setData(empty);
    }
}

void PlayerView::refreshZoom() {
    zoomLabel_->setText(PlayerFormat::zoom(zoom_));
    zoomOutButton_->setEnabled(zoom_ > 1.01);
    zoomInButton_->setEnabled(zoom_ < WaveformView::kMaxZoom);
    resetZoomButton_->setEnabled(zoom_ >= 1.05);
}

// The way to change the zoom from the panel: its own copy, the waveform and the buttons change
// together. It does not check the range, so callers pass a value between 1 and the maximum.
void PlayerView::setZoom(double zoom) {
    zoom_ = zoom;
    waveformView_->setZoom(zoom);
    refreshZoom();
}

void PlayerView::zoomIn() {
    // Cut to exactly the maximum, which is what switches the zoom-in button off in refreshZoom().
    setZoom(std::min(zoom_ * kZoomStep, WaveformView::kMaxZoom));
}
void PlayerView::zoomOut() {
    setZoom(std::max(zoom_ / kZoomStep, 1.0));
}
void PlayerView::resetZoom() {
    setZoom(1.0);
}

void PlayerView::tapTempo() {
    tapTempo(std::chrono::steady_clock::now());
}

// Averages the gaps between recent taps: taps at 0, 0.5 and 1.0 seconds give a mean of 0.5 and so
// 60 / 0.5 = 120 BPM. The time comes in as an argument, and successive calls must pass times that
// do not go back.
void PlayerView::tapTempo(std::chrono::steady_clock::time_point now) {
    using Seconds = std::chrono::duration<double>;
    // Taps 3 seconds old or older are dropped, so a pause starts a new count. It also means that
    // every result lies above 20 BPM.
    std::erase_if(tapTimestamps_, [&](auto t) { return !(Seconds(now - t).count() < 3.0); });
    tapTimestamps_.push_back(now);
    // One tap has no gap to measure; it is kept for the next one, and the count of gaps below is
    // never 0.
    if (tapTimestamps_.size() < 2)
        return;
    double sum = 0;
    for (std::size_t i = 1; i < tapTimestamps_.size(); ++i)
        sum += Seconds(tapTimestamps_[i] - tapTimestamps_[i - 1]).count();
    const double mean = sum / static_cast<double>(tapTimestamps_.size() - 1);
    // A mean gap of 0.2 seconds or less, 300 BPM and up, is not taken as a tempo. The taps stay in
    // the list and still count towards the next mean.
    if (!(mean > 0.2))
        return;
    // Set together with the track's ID before the player is told, because overrideTempo()
    // publishes at once and the refresh it causes already reads the tapped tempo.
    tappedBPM_ = 60.0 / mean;
    tappedTrackID_ = player_.loadedTrack() ? std::optional<KestruneSupport::UUID>(player_.loadedTrack()->id)
                                           : std::nullopt;
    tapButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    tapButton_->setFont(monospaced(1.0));
    tapButton_->setText(QStringLiteral("TAP ") + PlayerFormat::bpm(*tappedBPM_));
    // The playhead at this tap becomes beat one, so that the grid lines up with the latest tap.
    player_.overrideTempo(*tappedBPM_, player_.playheadSeconds());
    // Called directly as well: if tempo and beat one equal what the player had, it emits nothing,
    // yet the caption must change to "Tapped BPM".
    refreshTransport();
}

// Clears the panel's side only and puts the button back to its icon and default font. The player's
// tempo is not touched.
void PlayerView::forgetTappedTempo() {
    tapTimestamps_.clear();
    tappedBPM_.reset();
    tappedTrackID_.reset();
    tapButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    tapButton_->setFont(QFont());
    tapButton_->setText(tr("TAP"));
}

// Brings the waveform in line with a path. No path clears it, the path already shown or loading
// does nothing, and a new one starts a load and resets the zoom.
void PlayerView::loadWaveformIfNeeded(const std::optional<std::string>& path) {
    if (!path) {
        waveform_.reset();
        // Clearing the path also turns away a result still on its way, since an empty path matches
        // no file.
        lastLoadedPath_.reset();
        waveformView_->setStatus(WaveformView::Status::shown);
        refreshTransport();
        return;
    }
    if (path == lastLoadedPath_)
        return;
    // Recorded before the load begins, so that a repeated call for the same file does not start a
    // second load, including after a failure.
    lastLoadedPath_ = path;
    // Emptied before the refresh below, which then replaces the previous track's shape with an
    // empty one.
    waveform_.reset();
    waveformView_->setStatus(WaveformView::Status::loading);
    setZoom(1.0);
    refreshTransport();
    // A copy for the worker and the result's handler, which run after the caller's argument may
    // have gone.
    const std::string file = *path;
    // A waveform finishing after the view has gone lands nowhere.
    runOffThread(
        this, [file] { return KestruneCore::WaveformCache::shared().load(file, kWaveformPoints); },
        [this, file](std::optional<KestruneCore::WaveformData> waveform) {
            // A slow result for an earlier file never replaces the current one's.
            if (lastLoadedPath_ != file)
                return;
            // Stored before the refresh, which would otherwise take the waveform for missing and
            // overwrite it with empty data.
            waveform_ = std::move(waveform);
            if (waveform_)
                waveformView_->setData(*waveform_);
            waveformView_->setStatus(waveform_ ? WaveformView::Status::shown : WaveformView::Status::failed);
            refreshTransport();
            // Sent for a failed load as well as a good one, but not for a result that was turned
            // away.
            emit waveformApplied();
        });
}
