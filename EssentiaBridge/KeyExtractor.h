#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace EssentiaBridge {

// Musical key from a harmonic pitch-class profile (HPCP) of the whole track: spectral peaks of each
// frame are mapped onto the twelve pitch classes (with their lower harmonics and a cosine weighting
// around each class), the frame profiles are averaged after a global tuning correction, and the key is
// the rotation of a major or minor key profile that correlates best with the average. Two things keep
// an ambiguous mix from coming out major: the bass register's own profile has a say in the choice (the
// bass plays chord roots, the tonic's most, which tells a minor key from the relative major it shares
// its notes with), and the minor keys get a small allowance against the major profile's better fit to
// a chroma with a weak third.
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

    // The track's profile and that of its bass register alone (peaks up to 160 Hz, as the notes they
    // are): the bass tells which of the notes is home.
    struct Chroma {
        Profile full{};
        Profile bass{};
    };

    // A track's tuning comes from the peaks of its first this many frames (about 40 minutes); a
    // shorter track is tuned by all of them. Bounds what a stream keeps for a long mix.
    static constexpr std::size_t kExactTuningFrames = 26000;

    // One track fed in pieces, with the same result as compute() on the whole signal (for tracks up
    // to kExactTuningFrames frames): construct, process chunk by chunk in order, finish once. Keeps
    // at most one frame of audio and the spectral peaks of kExactTuningFrames frames.
    class Stream {
    public:
        explicit Stream(const KeyExtractor& extractor);
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        void process(std::span<const float> chunk);
        Result finish();
        Profile finishProfile();
        Chroma finishChroma();

        // Audio samples and spectral peaks held now.
        std::size_t retainedSamples() const;
        std::size_t retainedPeaks() const;

    private:
        struct State;
        Settings settings_;
        std::unique_ptr<State> state_;
    };

    // The averaged profile alone (all zeros for silence).
    Profile hpcp(std::span<const float> audio) const;

    // Best key for a profile and its bass profile (all zeros when unknown): root 0..11, minor?, and
    // the profile's correlation with that key.
    struct Choice {
        int root = 0;
        bool minor = false;
        double correlation = 0;
    };
    static Choice bestKey(const Profile& chroma, const Profile& bass = {});

    static const char* keyName(int root);
    // The key a profile shows (empty for an all-zero profile).
    static Result resultOf(const Profile& chroma, const Profile& bass = {});

private:
    Settings settings_;
};

} // namespace EssentiaBridge
