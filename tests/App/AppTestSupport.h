#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace VelmoraTest {

// One QApplication for the whole test program (offscreen platform), created on first use.
void ensureQtApplication();
// Runs the Qt event loop until `done` holds or `seconds` pass; returns whether it held.
bool processEventsUntil(const std::function<bool()>& done, double seconds = 10.0);

// The visible labels inside `root` that do not get the room their text needs, by text and why: a
// wrapped label lower than its lines, a single-line one narrower than its text, one reaching past
// `root`'s left or right edge. Empty when every text shows whole.
std::vector<std::string> clippedLabels(const QWidget& root);
// The visible widgets inside `panel` whose right edge lies past the panel's, by class and text.
std::vector<std::string> widgetsPastRightEdge(const QWidget& panel);

} // namespace VelmoraTest
