#pragma once

#include <cstdint>

#include <QColor>
#include <QPainter>
#include <QRect>

#include "KestruneCore/Models/QualityGrade.h"

// The one colour and symbol of each grade in the whole interface, and the grade capsule.
namespace GradeStyle {
QColor color(KestruneCore::QualityGrade grade);
const char* systemImage(KestruneCore::QualityGrade grade);
// Named colours of the interface.
QColor red();
QColor orange();
QColor yellow();
QColor green();
QColor blue();
QColor gray();
QColor purple();
// A measured spectral cut-off: red below 15 kHz, orange below 18, yellow below 19.5, else green.
QColor cutoffColor(std::int64_t cutoffHz);
// Draws the pill at the left of `rect`, vertically centred; returns its width.
int paintPill(QPainter& painter, const QRect& rect, KestruneCore::QualityGrade grade);
} // namespace GradeStyle
