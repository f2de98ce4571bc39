#pragma once

#include <QColor>
#include <QString>

#include <vector>

class LibraryViewModel;

// What the library tab's status strip says for the model's current state.
namespace StatusText {
struct Status {
    const char* icon = nullptr;
    QColor iconColor;
    QString text;
    bool showSummary = false; // the grade chips follow the text
};
// One chip of the summary: a number in its colour and what it counts.
struct Chip {
    int value = 0;
    QString label;
    QColor color; // invalid: the secondary style
};
std::vector<Chip> chips(const LibraryViewModel& library);
Status describe(const LibraryViewModel& library);
// "12 tracks  3 poor  9 good" as plain text, in the strip's chip order.
QString summary(const LibraryViewModel& library);
} // namespace StatusText
