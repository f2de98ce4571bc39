#pragma once

#include <QString>

namespace PlayerFormat {

// Minutes and seconds ("%d:%02d") of the nearest whole second, halves away from zero; minutes
// are not carried into hours. A value that is not finite or is negative reads "0:00".
QString time(double seconds);
// The zoom readout: "1×" below 1.05, else the whole factor ("%.0f×").
QString zoom(double zoom);
// A tempo with one decimal ("%.1f").
QString bpm(double bpm);

} // namespace PlayerFormat
