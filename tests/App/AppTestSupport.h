#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace VelmoraTest {

// One QApplication for the whole test program (offscreen platform), created on first use.
void ensureQtApplication();
// Runs the Qt event loop until `done` holds or `seconds` pass; returns whether it held.
bool processEventsUntil(const std::function<bool()>& done, double seconds = 10.0);

} // namespace VelmoraTest
