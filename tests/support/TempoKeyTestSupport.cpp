/*
 * Synthesises mono float buffers by adding signals into silence, with no limiting or clipping at
 * any step. Click tracks and drum loops turn a tempo into hit times and let one routine render
 * each hit, while chords are summed from sine harmonics. Random generators start from fixed or
 * caller-given seeds, so repeated calls with the same arguments return the same samples.
 */
#include "TempoKeyTestSupport.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace VelmoraTest {

namespace {

// Truncates to whole samples, so 0.5 s gives 22050; a negative duration gives an empty buffer.
std::size_t frames(double seconds) {
    return static_cast<std::size_t>(std::max(0.0, seconds) * kAnalysisRate);
}

// Adds a decaying hit at `at` seconds: noise (brightness) plus a falling sine (body).
void addHit(std::vector<float>& out, double at, double noiseGain, double toneHz, double toneGain,
            double decay, std::minstd_rand& rng) {
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // `at` must not be negative, since the conversion to an unsigned index would be undefined. A
    // start past the end writes nothing.
    const auto start = static_cast<std::size_t>(at * kAnalysisRate);
    // Six time constants: the envelope has fallen to e^-6, about 0.0025, so the cut makes no
    // audible step.
    const auto length = static_cast<std::size_t>(6 * decay * kAnalysisRate);
    for (std::size_t i = 0; i < length && start + i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kAnalysisRate;
        const double env = std::exp(-t / decay);
        // The phase is quadratic in t, so the pitch slides linearly from toneHz to 0.4 of it: 80
        // Hz ends at 32 Hz.
        const double tone = std::sin(2 * std::numbers::pi * toneHz * t * (1.0 - 0.3 * t / (6 * decay)));
        out[start + i] += static_cast<float>(env * (noiseGain * noise(rng) + toneGain * tone));
    }
}

} // namespace

std::vector<float> clickTrack(double bpm, double seconds, double firstBeat) {
    std::vector<double> times;
    // Needs a positive bpm, or t would never advance to the end. 120 bpm over 2 s gives 0, 0.5,
    // 1.0 and 1.5.
    for (double t = firstBeat; t < seconds; t += 60.0 / bpm)
        times.push_back(t);
    return clicksAt(times, seconds);
}

std::vector<float> clicksAt(const std::vector<double>& times, double seconds) {
    std::vector<float> out(frames(seconds), 0.0f);
    std::minstd_rand rng(7);
    for (double t : times)
        addHit(out, t, 0.4, 80.0, 0.5, 0.01, rng);
    return out;
}

std::vector<float> drumLoop(double bpm, double seconds) {
    std::vector<float> out(frames(seconds), 0.0f);
    std::minstd_rand rng(11);
    const double beat = 60.0 / bpm;
    for (int i = 0; i * beat < seconds; ++i) {
        // Multiplying instead of accumulating keeps rounding errors from building up over a long
        // loop.
        const double t = i * beat;
        addHit(out, t, 0.05, 55.0, 0.8, 0.05, rng); // kick
        if (i % 2 == 1)
            addHit(out, t, 0.35, 190.0, 0.2, 0.03, rng);       // snare
        addHit(out, t, 0.12, 0.0, 0.0, 0.008, rng);            // hats on the beat
        addHit(out, t + beat / 2, 0.12, 0.0, 0.0, 0.008, rng); // and between
    }
    return out;
}

std::vector<float> sustainedTriad(int root, bool minor, double seconds, double detuneCents) {
    std::vector<float> out(frames(seconds), 0.0f);
    // MIDI notes: the triad around middle C and the root an octave below it.
    const int base = 60 + root;
    // Root 9 in minor gives notes 57, 69, 72 and 76.
    const int notes[] = {base - 12, base, base + (minor ? 3 : 4), base + 7};
    for (int note : notes) {
        // Note 69 is the 440 Hz reference; 100 cents move the pitch by one semitone.
        const double hz = 440.0 * std::pow(2.0, (note - 69 + detuneCents / 100.0) / 12.0);
        for (int h = 1; h <= 6; ++h) {
            const double f = hz * h;
            // Stops below half the sample rate, where harmonics would alias. Later ones are higher
            // still, so the loop can end.
            if (f > 0.45 * kAnalysisRate)
                break;
            // Six harmonics sum to at most 0.196 per note, so four notes stay below 0.79.
            const double gain = 0.08 / h;
            const double w = 2 * std::numbers::pi * f / kAnalysisRate;
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] += static_cast<float>(gain * std::sin(w * static_cast<double>(i)));
        }
    }
    return out;
}

std::vector<float> whiteNoise(double seconds, unsigned seed, float amplitude) {
    std::vector<float> out(frames(seconds));
    std::minstd_rand rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    for (auto& s : out)
        s = d(rng);
    return out;
}

std::vector<float> mix(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(std::max(a.size(), b.size()), 0.0f);
    for (std::size_t i = 0; i < a.size(); ++i)
        out[i] += a[i];
    for (std::size_t i = 0; i < b.size(); ++i)
        out[i] += b[i];
    return out;
}

} // namespace VelmoraTest
