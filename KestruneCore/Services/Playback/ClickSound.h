#pragma once

#include <vector>

namespace KestruneCore::ClickSound {

// The click's length at 44.1 kHz (about 35 ms); other rates get the same duration.
constexpr int kFramesAt44100 = 1543;

// A decaying sine: frame i holds amp × (sin(2π·freq·i/rate) × e^(−4·i/length)), the sine and
// the envelope in double precision, their product rounded to float before the amplitude.
std::vector<float> click(double freqHz, float amp, int sampleRate);
// The ordinary beat's click and the downbeat's.
std::vector<float> beatClick(int sampleRate);
std::vector<float> downbeatClick(int sampleRate);

// One 4/4 bar at beat period `beatPeriodSeconds`: the downbeat click at 0 and ordinary clicks
// at each following beat, each cut at the bar's end. Empty when the bar has no frames.
std::vector<float> bar(double beatPeriodSeconds, int sampleRate);

} // namespace KestruneCore::ClickSound
