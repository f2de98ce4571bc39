#pragma once

#include "KestruneCore/Services/Analysis/WaveformData.h"
#include "KestruneSupport/UUID.h"

#include <QWidget>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class PlayerEngine;
class WaveformView;
class QLabel;
class QLayout;
class QToolButton;

// The library tab's player panel: the loaded track with its tempo and key, its waveform with
// the beat grid and playhead, and the transport, metronome, tap-tempo and zoom controls. It
// keeps only view state (the waveform on screen, the taps, the zoom); everything else is the
// player's.
class PlayerView : public QWidget {
    Q_OBJECT
public:
    explicit PlayerView(PlayerEngine& player, QWidget* parent = nullptr);

    void tapTempo();
    // One tap at `now` (the clock is steady: a changed wall clock does not count).
    void tapTempo(std::chrono::steady_clock::time_point now);
    void zoomIn();
    void zoomOut();
    void resetZoom();

    double zoom() const { return zoom_; }
    std::optional<double> tappedBPM() const { return tappedBPM_; }
    const std::optional<KestruneCore::WaveformData>& waveform() const { return waveform_; }
    WaveformView& waveformView() { return *waveformView_; }
    QToolButton& playButton() { return *playButton_; }
    QToolButton& tapButton() { return *tapButton_; }
    QLabel& bpmCaption() { return *bpmCaption_; }
    QToolButton& zoomInButton() { return *zoomInButton_; }
    QToolButton& zoomOutButton() { return *zoomOutButton_; }
    QToolButton& resetZoomButton() { return *resetZoomButton_; }
    QLabel& zoomLabel() { return *zoomLabel_; }
    QLabel& timeLabel() { return *timeLabel_; }
    QLabel& titleLabel() { return *title_; }

signals:
    // The waveform for the loaded file arrived (or proved impossible).
    void waveformApplied();

private:
    QLayout* buildHeader();
    QWidget* buildReadout();
    void keepHeaderHeight();
    QLayout* buildTransport();
    QLayout* buildZoomGroup();
    void connectControls();
    void addShortcuts();
    void connectPlayer();
    void setZoom(double zoom);
    void loadWaveformIfNeeded(const std::optional<std::string>& path);
    void refreshTrack();
    void refreshTransport();
    void refreshZoom();
    void forgetTappedTempo();

    PlayerEngine& player_;
    std::optional<KestruneCore::WaveformData> waveform_;
    std::optional<std::string> lastLoadedPath_;
    std::vector<std::chrono::steady_clock::time_point> tapTimestamps_;
    std::optional<double> tappedBPM_;
    std::optional<KestruneSupport::UUID> tappedTrackID_;
    double zoom_ = 1.0;

    QLabel* title_;
    QLabel* fileName_;
    QWidget* readout_;
    QLabel* bpmLabel_;
    QLabel* bpmCaption_;
    QWidget* keyColumn_;
    QLabel* keyPill_;
    QLabel* keyName_;
    WaveformView* waveformView_;
    QToolButton* rewindButton_;
    QToolButton* playButton_;
    QToolButton* stopButton_;
    QLabel* timeLabel_;
    QToolButton* metronomeButton_;
    QToolButton* tapButton_;
    QToolButton* zoomOutButton_;
    QLabel* zoomLabel_;
    QToolButton* zoomInButton_;
    QToolButton* resetZoomButton_;
};
