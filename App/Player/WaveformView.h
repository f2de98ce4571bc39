#pragma once

#include "App/Player/WaveformRenderer.h"
#include "KestruneCore/Services/Analysis/WaveformData.h"

#include <QWidget>

#include <optional>
#include <vector>

class QButtonGroup;
struct ScrollWheelDeltas;

// The zoomable waveform strip of the player panel: a window of the track's waveform with the
// beats or a tempo grid, a draggable beat-one marker, the playhead and the window's times. A
// click seeks, a drag pans (when not playing), the wheel zooms (Ctrl+wheel too; a touchpad
// pans), a pinch zooms. It owns no playback state: the owner sets its inputs and hears seeks,
// zoom and beat-one changes through signals.
class WaveformView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kStyleKey = "waveformStyle";
    static constexpr double kPlayheadAnchorFraction = 0.3;
    // The deepest zoom, for the wheel, a pinch and the player's zoom buttons alike.
    static constexpr double kMaxZoom = 40;

    // What the strip shows while it has no waveform to draw: a long mix takes seconds to read.
    enum class Status { shown, loading, failed };

    explicit WaveformView(QWidget* parent = nullptr);

    void setData(const KestruneCore::WaveformData& data);
    void setDurationSeconds(double seconds);
    void setPlayheadSeconds(double seconds);
    void setBeatOneSeconds(double seconds);
    void setBPM(std::optional<double> bpm);
    void setBeats(const std::vector<double>& beats);
    void setPlaying(bool playing);
    // A zoom set by the owner; a later pinch goes on from it.
    void setZoom(double zoom);
    void setStatus(Status status);
    Status status() const { return status_; }
    // The words over the strip for the status; empty while the waveform is shown.
    QString statusText() const;

    double zoom() const { return zoom_; }
    double beatOneSeconds() const { return beatOneSeconds_; }
    // The tempo the grid is drawn at; none: no grid.
    std::optional<double> bpm() const { return bpm_; }
    double scrollSeconds() const { return scrollSeconds_; }
    WaveformStyle style() const;
    double visibleSeconds() const;
    double clampScroll(double value, double visible) const;
    // The start of the window on screen.
    double computedScrollSeconds() const;
    // What the wheel does with its deltas. The widget handles its own wheel events, so only a
    // visible waveform zooms and every other view scrolls as usual.
    void handleScrollWheel(const ScrollWheelDeltas& d);
    // The magnification of a pinch so far (1 at its start).
    void handlePinch(double magnification, bool ended);

signals:
    void seekRequested(double seconds);
    void zoomChanged(double zoom);
    void beatOneChanged(double seconds);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;

public:
    // The beat-one marker's grab handle (empty when the marker is out of view) and what it says
    // under the pointer.
    QRectF beatOneMarkerRect() const;
    static QString beatOneToolTip();
    static constexpr double kBeatOneHandleHeight = 16;

private:
    void setZoomFromView(double zoom);
    void zoomStep(double deltaY, double factor);
    void moveBeatOne(double x);

    KestruneCore::WaveformData data_;
    double durationSeconds_ = 0;
    double playheadSeconds_ = 0;
    double beatOneSeconds_ = 0;
    std::optional<double> bpm_;
    std::vector<double> beats_;
    bool playing_ = false;
    double zoom_ = 1;
    Status status_ = Status::shown;

    double scrollSeconds_ = 0;
    double pinchAnchor_ = 1;
    double pinchMagnification_ = 1;
    QButtonGroup* styleButtons_;

    enum class Drag { none, pan, marker };
    Drag drag_ = Drag::none;
    QPointF dragOrigin_;
    double dragStartScroll_ = 0;
};
