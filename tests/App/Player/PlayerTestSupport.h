#pragma once

#include "App/Player/PlayerEngine.h"
#include "KestruneCore/Services/Playback/NullAudioOutput.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace VelmoraTest {

// One QApplication (offscreen) for the program.
void ensurePlayerApplication();
// Runs the event loop until `done` holds or `seconds` pass.
bool waitUntil(const std::function<bool()>& done, double seconds = 10.0);

// A player on an output that renders only when the test asks.
struct TestPlayer {
    TestPlayer();
    KestruneCore::NullAudioOutput* output;
    std::unique_ptr<PlayerEngine> engine;
    // Loads and waits until the file is open.
    bool load(const std::filesystem::path& file, const std::function<void(KestruneCore::Track&)>& edit = {});
};

// A silent mono WAV of `seconds`, made once per program.
std::filesystem::path silentFile(double seconds);

} // namespace VelmoraTest
