#pragma once

#include "KestruneCore/Services/Analysis/WaveformData.h"

#include <QColor>
#include <QSizeF>
#include <QString>

#include <vector>

class QPainter;

enum class WaveformStyle { spectrum, stacked };

// The drawing behind the waveform view: the three-band waveform in two styles, the detected
// beats and a tempo grid, for a window of the track that starts at startSec and lasts
// visibleSec seconds. The waveform is re-binned to one column per point of width at every draw.
namespace WaveformRenderer {

// The stored name ("spectrum", "stacked"); anything else draws as spectrum.
WaveformStyle styleFromString(const QString& raw);
QString styleName(WaveformStyle style);

double secondsToX(double t, double startSec, double visibleSec, double width);

// Per column: mean low, mid and high (smoothed) and the largest peak.
struct Columns {
    std::vector<float> low, mid, high, peak;
};
Columns columns(const std::vector<KestruneCore::WaveformData::Point>& points, double durationSeconds,
                double width, double startSec, double visibleSec);
// Moving average over radius values each side (the window shrinks at the ends); fewer than 6
// values stay as they are.
std::vector<float> smoothColumns(const std::vector<float>& values, int radius = 2);
QColor spectrumRGB(float low, float mid, float high);

void drawWaveform(QPainter& p, QSizeF size, const KestruneCore::WaveformData& data, double durationSeconds,
                  WaveformStyle style, double startSec, double visibleSec);

struct BeatLine {
    double x;
    bool downbeat;
};
// The detected beats in view, thinned by their spacing: none when even every 16th beat would
// fall closer than a few pixels apart.
std::vector<BeatLine> beatLines(const std::vector<double>& beats, double width, double startSec,
                                double visibleSec);
void drawBeats(QPainter& p, QSizeF size, const std::vector<double>& beats, double startSec,
               double visibleSec);

struct GridLine {
    double x;
    long long index;
    bool barLine;
};
// The tempo grid from beat one (negative: 0), at most 4097 lines; bar lines only when beats
// fall closer than a few pixels apart, none when bars do.
std::vector<GridLine> gridLines(double width, double startSec, double visibleSec, double bpm,
                                double beatOneSeconds);
void drawBeatGrid(QPainter& p, QSizeF size, double startSec, double visibleSec, double bpm,
                  double beatOneSeconds);

} // namespace WaveformRenderer
