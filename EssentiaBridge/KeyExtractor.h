#pragma once

#include <array>
#include <span>
#include <string>

namespace EssentiaBridge {

// Musical key from a harmonic pitch-class profile (HPCP) of the whole track: spectral peaks of each
// frame are mapped onto the twelve pitch classes (with their lower harmonics and a cosine weighting
// around each class), the frame profiles are averaged after a global tuning correction, and the key is
// the rotation of a major or minor key profile that correlates best with the average.
//
// Input is mono audio at 44.1 kHz. The object only holds constants: safe to share between threads.
class KeyExtractor {
public:
    struct Result {
        std::string key;     // "C", "C#", "D", "Eb", ... ; empty when nothing tonal was found
        std::string scale;   // "major" or "minor"; empty with an empty key
        double strength = 0; // Pearson correlation of the profile with the chosen key, at most 1
    };

    static constexpr double kSampleRate = 44100.0;
    static constexpr int kFrameSize = 4096;
    static constexpr int kHopSize = 4096;

    using Profile = std::array<double, 12>; // index 0 = C

    struct Settings {
        int harmonics = 4;          // a peak also counts for the notes it may be an overtone of
        double harmonicDecay = 0.6; // weight of each further harmonic
        double frameFloor = 0.2;    // bins below this share of the frame's strongest are dropped
        bool operator==(const Settings&) const = default;
    };

    KeyExtractor() = default;
    explicit KeyExtractor(Settings settings) : settings_(settings) {}

    Result compute(std::span<const float> audio) const;

    // The averaged profile alone (all zeros for silence).
    Profile hpcp(std::span<const float> audio) const;

    // Best key for a profile: (root 0..11, minor?, correlation).
    struct Choice {
        int root = 0;
        bool minor = false;
        double correlation = 0;
    };
    static Choice bestKey(const Profile& chroma);

    static const char* keyName(int root);

private:
    Settings settings_;
};

} // namespace EssentiaBridge
