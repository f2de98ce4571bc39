#pragma once

class QWheelEvent;

// A wheel event as the waveform reads it: the raw deltas, whether Ctrl was held (the zoom
// modifier) and whether the deltas are precise (a touchpad) or notches of a mouse wheel (one
// notch is 1, so that a notch zooms by 1.2^0.5).
struct ScrollWheelDeltas {
    double dx = 0;
    double dy = 0;
    bool commandHeld = false;
    bool precise = false;

    static ScrollWheelDeltas from(const QWheelEvent& event);
};
