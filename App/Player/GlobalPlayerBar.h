#pragma once

#include <QWidget>

class PlayerEngine;
class QLabel;
class QSlider;
class QToolButton;
class QVariantAnimation;

// The transport bar under the tabs, shown while the player has a track: play/pause, stop, the
// track's name and file, a scrubber that seeks once on release, and the times. It slides up from
// the window's bottom edge when a track loads and back down when the player lets go of it; only
// its own height changes, so what stands above it keeps its place.
class GlobalPlayerBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSlideMilliseconds = 220;

    explicit GlobalPlayerBar(PlayerEngine& player, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // How much of the bar is out: 0 hidden, 1 fully shown.
    double revealed() const { return revealed_; }
    // The bar's contents, at their full height whatever part of them shows.
    QWidget& content() { return *content_; }

    // The slider counts milliseconds.
    QSlider& slider() { return *slider_; }
    QToolButton& playButton() { return *playButton_; }
    QToolButton& stopButton() { return *stopButton_; }
    QLabel& timeLabel() { return *time_; }
    QLabel& titleLabel() { return *title_; }
    bool isScrubbing() const { return isScrubbing_; }
    double currentSeconds() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void slideTo(double revealed);
    void setRevealed(double revealed);

    PlayerEngine& player_;
    QWidget* content_;
    QVariantAnimation* slide_;
    double revealed_ = 0;
    double slideTarget_ = 0;
    bool isScrubbing_ = false;
    double scrubValue_ = 0;
    QToolButton* playButton_;
    QToolButton* stopButton_;
    QLabel* title_;
    QLabel* file_;
    QSlider* slider_;
    QLabel* time_;
};
