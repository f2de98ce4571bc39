#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Small songs written as standard MIDI files and rendered with fluidsynth and the General MIDI
// soundfont: real instrument timbres (piano, strings, overdriven guitar, synth bass) for the key
// and tempo analysers, made in the test instead of kept as binaries.
namespace VelmoraTest {

struct MidiNote {
    int channel = 0;   // 9 is the drum kit
    int start = 0;     // ticks, 480 to the beat
    int length = 0;    // ticks
    int note = 60;     // MIDI note number
    int velocity = 80; // 1..127
};

struct MidiSong {
    double bpm = 120;
    std::vector<std::pair<int, int>> programs; // (channel, General MIDI program) before the notes
    std::vector<MidiNote> notes;
};

constexpr int kTicksPerBeat = 480;

// The file's bytes: format 1, a tempo track and one track per channel used.
std::vector<std::uint8_t> renderMidiFile(const MidiSong& song);

// Why a render cannot be made here (fluidsynth or the soundfont missing), or nothing when it can.
std::optional<std::string> midiRenderUnavailable();

// Writes the song beside `wav` and renders it to a 44.1 kHz WAV file there; throws on failure.
void renderSong(const MidiSong& song, const std::filesystem::path& wav);

} // namespace VelmoraTest
