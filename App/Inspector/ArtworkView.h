#pragma once

#include <optional>

#include <QImage>
#include <QWidget>

#include "KestruneCore/Models/Track.h"

// The selected track's cover as a square with rounded corners: a spinner while the file is read,
// the picture cropped to fill the square, or a note symbol when the file holds no usable picture.
// A new load starts only when the track's id changes; a result for any other track than the one
// now shown is dropped.
class ArtworkView : public QWidget {
    Q_OBJECT
public:
    enum class State { loading, picture, noPicture };
    static constexpr int kDefaultSize = 88;

    explicit ArtworkView(int size = kDefaultSize, QWidget* parent = nullptr);
    void setTrack(const KestruneCore::Track& track);
    // No track is shown: the next one, even the same one again, is read afresh.
    void forgetTrack();

    State state() const;
    const std::optional<QImage>& image() const { return image_; }
    int side() const { return size_; }
    // The note symbol's point size: 35 % of the side.
    double symbolPointSize() const { return size_ * 0.35; }

signals:
    // After every finished load of the current track, with or without a picture.
    void loaded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    int size_;
    std::optional<KestruneSupport::UUID> trackID_;
    std::optional<QImage> image_;
    bool didLoad_ = false;
    int spinnerTimer_ = 0;
    int spinnerStep_ = 0;
};
