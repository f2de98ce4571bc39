#pragma once

#include <optional>
#include <utility>

#include <QColor>
#include <QString>

// Capsule and text colours of a Camelot key code: twelve hues 30 degrees apart, the letter
// sets the brightness. Text that is not a Camelot code gets a half-transparent gray.
namespace CamelotColor {

inline constexpr double kSaturation = 0.7;
inline constexpr double kBrightnessA = 0.72;
inline constexpr double kBrightnessB = 0.95;

QColor color(const QString& camelot);
QColor textColor(const QString& camelot);

// (number 1...12, isB) or nothing; exposed for tests.
std::optional<std::pair<int, bool>> parse(const QString& text);

// The fallback for anything that is not a code.
QColor fallbackColor();

} // namespace CamelotColor
