/*
 * Turns a scanned track into the event sent to the web service. songFingerprint comes first,
 * hashing the audio fingerprint or else the artist, title and length; a track that offers neither
 * gets no event. The other members are then taken from the track, with blank text and numbers that
 * are not finite turned into absent ones. Nothing is kept between calls.
 */
#include "KestruneCore/Services/Telemetry/TelemetryEventMapper.h"

#include <bit>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "KestruneSupport/Base64.h"
#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/Unicode.h"

namespace KestruneCore::TelemetryEventMapper {

namespace {

// Halves away from zero; none when the value is not finite or does not fit.
std::optional<std::int64_t> roundedSeconds(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v))
        return std::nullopt;
    const double r = std::round(*v);
    // The bounds lie just inside the 64-bit limit of about 9.223e18, so the cast below cannot
    // overflow.
    if (r < -9.2e18 || r > 9.2e18)
        return std::nullopt;
    return static_cast<std::int64_t>(r);
}

std::optional<double> finite(const std::optional<double>& v) {
    if (v && std::isfinite(*v))
        return v;
    return std::nullopt;
}

std::optional<std::string> cleaned(const std::optional<std::string>& s) {
    if (!s)
        return std::nullopt;
    std::string t = KestruneSupport::trimmed(*s);
    if (t.empty())
        return std::nullopt;
    return t;
}

std::optional<std::string> filenameTitle(const Track& track) {
    std::string_view name = track.fingerprint.absolutePath;
    // The directory goes first, so a dot in its name is not taken for the extension:
    // "/a.b/Intro.v2.flac" gives "Intro.v2".
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (auto dot = name.rfind('.'); dot != std::string_view::npos)
        name = name.substr(0, dot);
    return cleaned(std::string(name));
}

std::string digestBase64(std::span<const std::uint8_t> bytes) {
    const auto digest = KestruneSupport::sha256Digest(bytes);
    return KestruneSupport::base64Encode(digest);
}

} // namespace

std::optional<std::string> songFingerprint(const Track& track) {
    if (track.audioFingerprint && !track.audioFingerprint->hashes.empty()) {
        const auto& hashes = track.audioFingerprint->hashes;
        // The digest is over the hashes as little-endian bytes: on such a machine, the array itself.
        if constexpr (std::endian::native == std::endian::little)
            return digestBase64(
                std::span(reinterpret_cast<const std::uint8_t*>(hashes.data()), hashes.size() * 4));
        std::vector<std::uint8_t> bytes;
        bytes.reserve(hashes.size() * 4);
        // Low byte first: 0x11223344 gives 44 33 22 11, so the digest is the same on every
        // machine.
        for (std::uint32_t h : hashes)
            for (int shift = 0; shift < 32; shift += 8)
                bytes.push_back(static_cast<std::uint8_t>(h >> shift));
        return digestBase64(bytes);
    }
    const std::string artist = KestruneSupport::lowercased(track.tags.artist.value_or(""));
    const std::string title = KestruneSupport::lowercased(track.tags.title.value_or(""));
    if (artist.empty() && title.empty())
        return std::nullopt;
    // "ABBA", "SOS" and 200.6 seconds give "abba|sos|201"; an unknown length counts as 0. Any
    // change to this text gives the same song a new fingerprint.
    const std::string text =
        fmt::format("{}|{}|{}", artist, title, roundedSeconds(track.duration).value_or(0));
    return digestBase64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string iso8601Z(KestruneSupport::Date date) {
    // Rounds down before 1970 too, where a plain cast would go up: -0.5 becomes -1.
    const time_t t = static_cast<time_t>(std::floor(date.timeIntervalSince1970));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<TelemetryScanEvent> event(const Track& track, KestruneSupport::Date scanTime) {
    return event(track, iso8601Z(scanTime));
}

std::optional<TelemetryScanEvent> event(const Track& track, const std::string& scannedAt) {
    auto fingerprint = songFingerprint(track);
    // The file name does not count here: without audio hashes, artist and title, the track is
    // dropped although filenameTitle could name it.
    if (!fingerprint)
        return std::nullopt;
    TelemetryScanEvent e;
    e.fingerprint_b64 = std::move(*fingerprint);
    e.scanned_at = scannedAt;
    e.title = cleaned(track.tags.title);
    if (!e.title)
        e.title = filenameTitle(track);
    e.artist = cleaned(track.tags.artist);
    e.album = cleaned(track.tags.album);
    e.duration_seconds = roundedSeconds(track.duration);
    if (auto bpm = finite(track.bpm)) {
        // Kept to one decimal: 127.96 becomes 1279.6, then 1280, then 128.0. A huge value can
        // overflow in the multiplication and is then left out.
        const double tenths = std::round(*bpm * 10.0);
        if (std::isfinite(tenths))
            e.bpm = tenths / 10.0;
    }
    if (track.key)
        e.key = track.key->camelot();
    if (track.codec)
        e.codec = displayName(*track.codec);
    e.sample_rate = track.sampleRate;
    e.bit_depth = track.bitDepth;
    e.channel_count = track.channels;
    e.lufs_integrated = finite(track.loudnessLUFS);
    e.true_peak_db = finite(track.truePeakDBTP);
    if (track.grade)
        e.quality_grade = letter(*track.grade);
    e.is_transcode = track.transcodeSuspected;
    return e;
}

} // namespace KestruneCore::TelemetryEventMapper
