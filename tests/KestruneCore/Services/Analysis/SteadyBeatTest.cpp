#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "KestruneCore/Services/Analysis/EssentiaAnalyzer.h"
#include "tests/support/TempDir.h"

using KestruneCore::AnalysisConfidence;
using KestruneCore::EssentiaAnalyzer;

namespace steady_beat_test {

// sox renders every case as raw mono float at 44.1 kHz; `effects` follows the output file.
std::vector<float> render(const VelmoraTest::TempDir& dir, const std::string& name,
                          const std::string& effects) {
    const auto file = dir / (name + ".f32");
    const std::string command = fmt::format("sox -n -r 44100 -c 1 -b 32 -e floating-point -t raw {} {}",
                                            VelmoraTest::shellQuote(file.string()), effects);
    if (VelmoraTest::runCommand(command) != 0)
        throw std::runtime_error("sox failed: " + command);
    std::ifstream in(file, std::ios::binary);
    std::vector<float> samples;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v))
        samples.push_back(v);
    return samples;
}

// A broadband click on every beat, for `seconds`.
std::string clicks(double bpm, double seconds) {
    const double period = 60.0 / bpm;
    return fmt::format("synth 0.02 whitenoise fade 0 0.02 0.015 pad 0 {:.6f} repeat {} trim 0 {} gain -3",
                       period - 0.02, static_cast<int>(seconds / period) + 1, seconds);
}

// Voiced syllables of uneven length, pitch and vowel with uneven pauses between them, as in speech:
// many onsets, none of them one beat apart. The same sequence every run.
std::string speech(double seconds, std::uint32_t seed) {
    auto next = [&seed](double lo, double hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + (hi - lo) * static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
    };
    const int formants[] = {500, 700, 1100, 1800, 2400};
    std::string chain;
    // Effect chains joined by " : " play one after the other; a length of 0 would be endless.
    for (double t = 0; seconds - t > 0.05;) {
        const double syllable = std::min(next(0.07, 0.32), seconds - t), f0 = next(100, 170),
                     f1 = f0 * next(0.8, 1.25);
        const int formant = formants[static_cast<int>(next(0, 4.999))];
        chain +=
            fmt::format("{}synth {:.3f} sawtooth {:.0f}-{:.0f} bandpass {} 1.5q fade q 0.015 {:.3f} 0.015",
                        chain.empty() ? "" : " : ", syllable, f0, f1, formant, syllable);
        t += syllable;
        const double pause = std::min(next(0, 1) > 0.15 ? next(0.02, 0.3) : next(0.4, 0.9), seconds - t);
        if (pause > 0.01)
            chain += fmt::format(" : synth {:.3f} brownnoise vol 0.003", pause);
        t += pause;
    }
    return chain;
}

} // namespace steady_beat_test

// Only audio with a steady beat gets a tempo; everything else says it has none, with no tempo, no
// grid and no confidence, and a "high" confidence is given to right tempi only.
TEST(EssentiaAnalyzer, OnlyASteadyBeatGetsATempoAndOnlyARightTempoHighConfidence) {
    using namespace steady_beat_test;
    const VelmoraTest::TempDir dir;
    struct Case {
        const char* name;
        std::string effects;
        double bpm; // the tempo shown (folded into 90 to 180); 0: no steady beat
    };
    const Case cases[] = {
        {"saw drone, 90 s", "synth 90 sawtooth 55 lowpass 2000 gain -9", 0},
        {"sine chord drone", "synth 40 sine 110 sine 138.6 sine 164.8 remix - gain -6", 0},
        {"organ drone with tremolo",
         "synth 40 square 82.4 square 123.5 remix - lowpass 3000 tremolo 5 20 gain -9", 0},
        {"white noise", "synth 30 whitenoise gain -10", 0},
        {"pink noise", "synth 30 pinknoise gain -6", 0},
        {"brown noise", "synth 30 brownnoise gain -6", 0},
        {"speech, 30 s", speech(30, 1), 0},
        {"speech, 15 s", speech(15, 2), 0},
        {"speech, 1.4 s", speech(1.4, 5), 0},
        {"clicks for 3 s", clicks(128, 3), 0},
        {"clicks for 4.5 s", clicks(128, 4.5), 0},
        {"silence", "trim 0 20", 0},
        {"beat at 60 BPM", clicks(60, 30), 120},
        {"beat at 90 BPM", clicks(90, 30), 90},
        {"beat at 128 BPM", clicks(128, 30), 128},
        {"beat at 174 BPM", clicks(174, 30), 174},
    };
    const EssentiaAnalyzer analyzer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto audio = render(dir, "case", c.effects);
        ASSERT_GT(audio.size(), 44100u);
        const auto a = analyzer.analyze(audio, 44100.0);
        if (c.bpm == 0) {
            EXPECT_TRUE(a.noSteadyBeat);
            EXPECT_FALSE(a.bpm) << a.bpm->bpm;
            continue;
        }
        EXPECT_FALSE(a.noSteadyBeat);
        ASSERT_TRUE(a.bpm);
        EXPECT_NEAR(a.bpm->bpm, c.bpm, 0.01 * c.bpm);
        EXPECT_EQ(a.bpm->confidence, AnalysisConfidence::high);
        EXPECT_GT(a.bpm->beats.size(), 20u);
    }
}
