#pragma once

#include <span>
#include <vector>

namespace EssentiaBridge {

// Whether audio holds a steady beat at all. The beat tracker returns a beat sequence for anything:
// on noise or speech it follows whatever peaks there are, and on a drone the frames' ripple (a
// steady tone sampled one hop after another) is so regular that its trackers agree as on a
// metronome. So its tempo is believed only where the audio is long enough to hold several beats,
// onsets stand out on the beats (unlike a ripple) and recur one beat apart (unlike bursts of speech).
struct BeatEvidence {
    double seconds = 0;     // length of the audio
    double agreement = 0;   // how far the trackers agree on the beats, 0 to log2(40) bits
    double salience = 0;    // detection function on the beats over its mean (1: no onsets stand out)
    double periodicity = 0; // correlation of the detection function with itself one beat earlier
    bool operator==(const BeatEvidence&) const = default;
};

// Salience and periodicity of the tracker's detection functions (one value per frame) on its beats
// (frame positions, ascending), each the median over the functions so that no single function's
// quirk decides. `seconds` is the functions' length; `agreement` is left to the tracker.
BeatEvidence beatEvidence(const std::vector<std::vector<float>>& functions,
                          std::span<const double> beatFrames, double framesPerSecond);

// Below this length a track is not analysed for tempo: the tracker's periodicity windows are about
// six seconds, and at the slow end of its range (40 BPM) five seconds hold barely three beats.
inline constexpr double kMinSteadyBeatSeconds = 5.0;

bool holdsSteadyBeat(const BeatEvidence& evidence);

} // namespace EssentiaBridge
