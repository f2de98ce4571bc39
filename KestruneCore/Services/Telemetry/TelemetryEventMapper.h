#pragma once

#include <optional>
#include <string>

#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Telemetry/TelemetryDTOs.h"
#include "KestruneSupport/Date.h"

namespace KestruneCore {

// One analysed track to one scan event. Pure functions, safe on any thread.
namespace TelemetryEventMapper {

// No event when no song fingerprint can be formed (no acoustic fingerprint, and neither an
// artist nor a title tag). Values that are not finite are left out.
std::optional<TelemetryScanEvent> event(const Track& track, KestruneSupport::Date scanTime);
// The same with the scan time already written (a batch shares one).
std::optional<TelemetryScanEvent> event(const Track& track, const std::string& scannedAt);

// Base64 of SHA-256 over the acoustic hashes (little-endian u32s), else over
// "artist|title|seconds" lower-cased; none when artist and title are both empty.
std::optional<std::string> songFingerprint(const Track& track);
// "yyyy-MM-dd HH:mm:ss" at UTC, fractions dropped.
std::string iso8601Z(KestruneSupport::Date date);

} // namespace TelemetryEventMapper

} // namespace KestruneCore
