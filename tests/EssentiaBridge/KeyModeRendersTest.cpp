#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "EssentiaBridge/KeyExtractor.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/MidiRender.h"
#include "tests/support/TempDir.h"

using EssentiaBridge::KeyExtractor;
using VelmoraTest::MidiNote;
using VelmoraTest::MidiSong;

namespace {

enum class Voicing {
    pianoOverBass, // piano chords, a loud synth bass on the roots, a vibraphone on the chord tones
    padAndBass,    // sustained strings over a held bass note: no melody at all
    powerChords,   // overdriven root-fifth-octave chords: the third only where the progression has it
};

// Sixteen bars at 120 BPM in `root` (0 = C): the four-bar `phrase` of scale degrees over and over,
// ending on the tonic; the minor dominant is major (harmonic minor), drums on every beat.
MidiSong song(Voicing voicing, int root, bool minor, std::array<int, 4> phrase) {
    static constexpr int kMajor[] = {0, 2, 4, 5, 7, 9, 11};
    static constexpr int kMinor[] = {0, 2, 3, 5, 7, 8, 10};
    const int* scale = minor ? kMinor : kMajor;
    const int beat = VelmoraTest::kTicksPerBeat, bar = 4 * beat, bars = 16;
    const int base = 48 + root - (root >= 6 ? 12 : 0);

    MidiSong s;
    switch (voicing) {
    case Voicing::pianoOverBass:
        s.programs = {{0, 0}, {1, 38}, {2, 11}};
        break;
    case Voicing::padAndBass:
        s.programs = {{0, 48}, {1, 33}};
        break;
    case Voicing::powerChords:
        s.programs = {{0, 29}, {1, 33}};
        break;
    }
    auto add = [&s](int channel, int start, int length, int note, int velocity) {
        s.notes.push_back(MidiNote{channel, start, length, note, velocity});
    };
    for (int b = 0; b < bars; ++b) {
        const int degree = b == bars - 1 ? 0 : phrase[static_cast<std::size_t>(b % 4)];
        std::array<int, 3> chord{};
        for (int i = 0; i < 3; ++i)
            chord[static_cast<std::size_t>(i)] = scale[(degree + 2 * i) % 7] + 12 * ((degree + 2 * i) / 7);
        if (minor && degree == 4)
            chord[1] += 1;
        const int t = b * bar;
        switch (voicing) {
        case Voicing::pianoOverBass:
            for (int n : chord)
                add(0, t, bar - 10, base + 12 + n, 70);
            for (int q = 0; q < 4; ++q)
                add(1, t + q * beat, beat / 2, base - 12 + chord[0] + (q == 2 ? 7 : 0), 90);
            for (int q = 0; q < 4; ++q)
                add(2, t + q * beat, beat / 2 - 20, base + 24 + chord[static_cast<std::size_t>(q % 3)], 75);
            break;
        case Voicing::padAndBass:
            for (int n : chord)
                add(0, t, bar - 10, base + 12 + n, 85);
            add(1, t, bar - 10, base - 12 + chord[0], 90);
            break;
        case Voicing::powerChords:
            for (int e = 0; e < 8; ++e)
                for (int n : {chord[0], chord[0] + 7, chord[0] + 12})
                    add(0, t + e * beat / 2, beat / 2 - 20, base + n, 85);
            for (int q = 0; q < 4; ++q)
                add(1, t + q * beat, beat / 2, base - 12 + chord[0] + (q == 2 ? 7 : 0), 90);
            break;
        }
        for (int q = 0; q < 4; ++q) {
            add(9, t + q * beat, 60, q % 2 == 0 ? 36 : 38, 105); // kick, snare
            add(9, t + q * beat, 30, 42, 70);                    // closed hat on the eighths
            add(9, t + q * beat + beat / 2, 30, 42, 70);
        }
    }
    return s;
}

} // namespace

// Renders on which the key used to come out major although the music is minor: the same tonic's
// major where a loud bass or the lack of a melody left the third weak, or the relative major where
// the progression's chords share every note with it. Major renders in the same voicings stay major.
TEST(KeyExtractor, MinorProgressionsOnRealInstrumentsAreCalledMinor) {
    if (const auto missing = VelmoraTest::midiRenderUnavailable())
        GTEST_SKIP() << "cannot render MIDI: " << *missing;
    struct Case {
        const char* what;
        Voicing voicing;
        int root;
        bool minor;
        std::array<int, 4> phrase;
        const char* key;
    };
    const Case cases[] = {
        {"strings i-iv-V-i", Voicing::padAndBass, 7, true, {0, 3, 4, 0}, "G"},
        {"strings i-VI-III-VII", Voicing::padAndBass, 10, true, {0, 5, 2, 6}, "Bb"},
        {"piano over bass i-iv-V-i", Voicing::pianoOverBass, 7, true, {0, 3, 4, 0}, "G"},
        {"piano over bass i-iv-VII-V", Voicing::pianoOverBass, 4, true, {0, 3, 6, 4}, "E"},
        {"power chords i-VI-III-VII", Voicing::powerChords, 9, true, {0, 5, 2, 6}, "A"},
        {"strings I-IV-V-I", Voicing::padAndBass, 0, false, {0, 3, 4, 0}, "C"},
        {"piano over bass I-vi-IV-V", Voicing::pianoOverBass, 7, false, {0, 5, 3, 4}, "G"},
        {"power chords I-V-vi-IV", Voicing::powerChords, 2, false, {0, 4, 5, 3}, "D"},
    };
    VelmoraTest::TempDir dir;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto wav = dir / ("song" + std::to_string(index++) + ".wav");
        VelmoraTest::renderSong(song(c.voicing, c.root, c.minor, c.phrase), wav);
        const auto result = KeyExtractor().compute(VelmoraTest::decodeWithFFmpeg(wav, 44100, 1));
        EXPECT_EQ(result.key, c.key);
        EXPECT_EQ(result.scale, c.minor ? "minor" : "major");
    }
}
