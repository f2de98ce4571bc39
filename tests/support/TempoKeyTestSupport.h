#pragma once

#include <vector>

// Synthetic audio with a known tempo or key, made in memory at 44.1 kHz mono.
namespace VelmoraTest {

constexpr double kAnalysisRate = 44100.0;

// Short broadband clicks (decaying noise with a low thump) on every beat, starting at `firstBeat`.
std::vector<float> clickTrack(double bpm, double seconds, double firstBeat = 0.0);

// The same clicks at the given times (seconds).
std::vector<float> clicksAt(const std::vector<double>& times, double seconds);

// A drum-machine bar: kick on every beat, snare on 2 and 4, closed hat on every eighth.
std::vector<float> drumLoop(double bpm, double seconds);

// A sustained triad on `root` (0 = C) with the root doubled an octave below; harmonic tones.
// `detuneCents` shifts every note (the whole recording out of 440 Hz tuning).
std::vector<float> sustainedTriad(int root, bool minor, double seconds, double detuneCents = 0.0);

// Uniform white noise in [-amplitude, amplitude], reproducible from `seed`.
std::vector<float> whiteNoise(double seconds, unsigned seed, float amplitude = 0.3f);

// Sample-wise sum, the shorter padded with silence.
std::vector<float> mix(const std::vector<float>& a, const std::vector<float>& b);

} // namespace VelmoraTest
