/*
 * Turns a Qt wheel event into deltas: pixels where the event carries them, otherwise notches. A
 * touchpad counts as precise even without pixel deltas.
 */
#include "App/Player/ScrollWheelHandler.h"

#include <QInputDevice>
#include <QWheelEvent>

ScrollWheelDeltas ScrollWheelDeltas::from(const QWheelEvent& event) {
    ScrollWheelDeltas d;
    d.commandHeld = (event.modifiers() & Qt::ControlModifier) != 0;
    const bool touchpad =
        event.device() != nullptr && event.device()->type() == QInputDevice::DeviceType::TouchPad;
    d.precise = !event.pixelDelta().isNull() || touchpad;
    if (!event.pixelDelta().isNull()) {
        d.dx = event.pixelDelta().x();
        d.dy = event.pixelDelta().y();
    } else {
        // Qt reports 120 per notch, so 60 becomes 0.5.
        d.dx = event.angleDelta().x() / 120.0;
        d.dy = event.angleDelta().y() / 120.0;
    }
    return d;
}
