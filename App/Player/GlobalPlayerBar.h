#pragma once

#include <QWidget>

class PlayerEngine;
class QLabel;
class QSlider;
class QToolButton;

// The transport bar under the tabs, shown while the player has a track: play/pause, stop, the
// track's name and file, a scrubber that seeks once on release, and the times.
class GlobalPlayerBar : public QWidget {
    Q_OBJECT
public:
    explicit GlobalPlayerBar(PlayerEngine& player, QWidget* parent = nullptr);

    // The slider counts milliseconds.
    QSlider& slider() { return *slider_; }
    QToolButton& playButton() { return *playButton_; }
    QToolButton& stopButton() { return *stopButton_; }
    QLabel& timeLabel() { return *time_; }
    QLabel& titleLabel() { return *title_; }
    bool isScrubbing() const { return isScrubbing_; }
    double currentSeconds() const;

private:
    void refresh();

    PlayerEngine& player_;
    bool isScrubbing_ = false;
    double scrubValue_ = 0;
    QToolButton* playButton_;
    QToolButton* stopButton_;
    QLabel* title_;
    QLabel* file_;
    QSlider* slider_;
    QLabel* time_;
};
