#pragma once

#include <QColor>
#include <QString>

class LibraryViewModel;

// What the library tab's status strip says for the model's current state.
namespace StatusText {
struct Status {
    const char* icon = nullptr;
    QColor iconColor;
    QString text;
};
Status describe(const LibraryViewModel& library);
// "12 tracks  3 poor  9 good" as plain text, in the strip's chip order.
QString summary(const LibraryViewModel& library);
} // namespace StatusText
