/*
 * Turns a list of notes into the bytes of a standard MIDI file and lets fluidsynth play that file
 * into a WAV. renderMidiFile builds the bytes in memory, one track at a time, and renderSong
 * stores them next to the wanted WAV and runs the synthesizer on them. Ask midiRenderUnavailable
 * first, so that a test can skip where the program or the soundfont is missing.
 */
#include "tests/support/MidiRender.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

namespace VelmoraTest {

namespace {

const std::filesystem::path kSoundfont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// Writes a MIDI variable-length number: seven bits to a byte, highest group first, the top bit set
// on every byte but the last. The groups come off the low end, so they are stored first and then
// written backwards: 480 gives 0x60 and 3, written as 0x83 0x60. The do loop makes zero one 0x00
// byte.
void putVariable(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t bytes[5];
    int n = 0;
    do {
        bytes[n++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value);
    while (n-- > 0)
        out.push_back(static_cast<std::uint8_t>(bytes[n] | (n ? 0x80 : 0)));
}

void putBig(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putTrack(std::vector<std::uint8_t>& file, const std::vector<std::uint8_t>& events) {
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    // The length includes the four bytes of the end-of-track event appended below.
    putBig(file, static_cast<std::uint32_t>(events.size() + 4), 4);
    file.insert(file.end(), events.begin(), events.end());
    file.insert(file.end(), {0x00, 0xFF, 0x2F, 0x00}); // end of track
}

} // namespace

std::vector<std::uint8_t> renderMidiFile(const MidiSong& song) {
    struct Event {
        int tick;
        bool on;
        int note;
        int velocity;
    };
    std::map<int, std::vector<Event>> byChannel;
    // Naming the channel is enough to create its entry, so a channel with a program but no notes
    // still gets a track.
    for (const auto& [channel, program] : song.programs)
        byChannel[channel];
    for (const MidiNote& n : song.notes) {
        byChannel[n.channel].push_back({n.start, true, n.note, n.velocity});
        byChannel[n.channel].push_back({n.start + n.length, false, n.note, 0});
    }

    std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    putBig(file, static_cast<std::uint32_t>(byChannel.size() + 1), 2);
    putBig(file, kTicksPerBeat, 2);

    std::vector<std::uint8_t> tempo = {0x00, 0xFF, 0x51, 0x03};
    // Microseconds per beat, rounded to the nearest: 120 bpm gives 500000, stored as 07 A1 20.
    putBig(tempo, static_cast<std::uint32_t>(60e6 / song.bpm + 0.5), 3);
    putTrack(file, tempo);

    for (auto& [channel, events] : byChannel) {
        std::vector<std::uint8_t> track;
        for (const auto& [c, program] : song.programs)
            if (c == channel)
                track.insert(track.end(), {0x00, static_cast<std::uint8_t>(0xC0 | channel),
                                           static_cast<std::uint8_t>(program)});
        // A note ending where the next begins is released first.
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
            // False sorts before true, so at equal ticks the release precedes the press; the other
            // way round it would cut off a repeated note as it starts.
            return std::tie(a.tick, a.on) < std::tie(b.tick, b.on);
        });
        // Times are stored as the distance from the previous event of the same track: ticks 0,
        // 480, 480 become 0, 480, 0.
        int now = 0;
        for (const Event& e : events) {
            putVariable(track, static_cast<std::uint32_t>(e.tick - now));
            now = e.tick;
            track.push_back(static_cast<std::uint8_t>((e.on ? 0x90 : 0x80) | channel));
            track.push_back(static_cast<std::uint8_t>(e.note));
            track.push_back(static_cast<std::uint8_t>(e.velocity));
        }
        putTrack(file, track);
    }
    return file;
}

std::optional<std::string> midiRenderUnavailable() {
    int status = 0;
    captureCommand("fluidsynth --version 2>&1", &status);
    if (status != 0)
        return "fluidsynth is not installed";
    if (!std::filesystem::exists(kSoundfont))
        return "the General MIDI soundfont " + kSoundfont.string() + " is not installed";
    return std::nullopt;
}

void renderSong(const MidiSong& song, const std::filesystem::path& wav) {
    std::filesystem::path mid = wav;
    mid.replace_extension(".mid");
    writeBytes(mid, renderMidiFile(song));
    int status = 0;
    const std::string out =
        captureCommand("fluidsynth -ni -q -g 0.6 -r 44100 -F " + shellQuote(wav.string()) + " " +
                           shellQuote(kSoundfont.string()) + " " + shellQuote(mid.string()) + " 2>&1",
                       &status);
    if (status != 0 || !std::filesystem::exists(wav))
        throw std::runtime_error("fluidsynth could not render " + mid.string() + ": " + out);
}

} // namespace VelmoraTest
