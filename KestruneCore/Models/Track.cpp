/*
 * Builds the display label of a library track, compares two tracks, and carries a track to and
 * from keyed JSON. Writing and reading mirror each other: absent optionals are left out and read
 * back as absent, while the identifiers, file fingerprint, tags and lists are required, with one
 * list excepted. Nested records go through their own conversions. Equality, writing and reading
 * each name the fields by hand, so a new field must be added to all three, or it is ignored in
 * comparisons or lost on a round trip.
 */
#include "KestruneCore/Models/Track.h"

#include <charconv>
#include <cmath>

#include "KestruneCore/Models/ModelCodingImpl.h"
#include "KestruneSupport/Unicode.h"

namespace KestruneCore {

namespace {
constexpr std::string_view kSeparator = " \u2014 ";

// Gives the last name in a path: "/music/set/" is cut to "/music/set" and yields "set". A text
// without a slash comes back whole, and an empty one stays empty.
std::string lastPathComponent(const std::string& path) {
    std::string_view p(path);
    // Stopping at one character keeps the root: "///" shrinks to "/", which the next test then
    // catches.
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    if (p == "/")
        return "/";
    const auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Entries are paired by position, so the same texts in another order are unequal. Identical bytes
// settle a pair without any Unicode work.
bool textsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && !KestruneSupport::canonicallyEqual(a[i], b[i]))
            return false;
    return true;
}

// The key is used only in the error text, to tell a bad "id" from a bad "sourceID".
KestruneSupport::UUID decodeUUID(const std::string& text, const char* key) {
    auto id = KestruneSupport::UUID::parse(text);
    if (!id)
        throw DecodingError(fmt::format("Invalid identifier for \"{}\".", key));
    return *id;
}
} // namespace

std::string Track::displayName() const {
    // A present but empty title counts as missing here, although TrackTags::isEmpty counts it as
    // present.
    if (!tags.title || tags.title->empty())
        return lastPathComponent(fingerprint.absolutePath);

    // Made for every listed track at start-up: one allocation, no formatting machinery.
    std::string label;
    // Each separator takes 5 bytes in UTF-8, a 3-byte dash between two blanks, so three take 15,
    // and 8 more are set aside for tempo and key. "128" and "8A" use 5 of those. A longer label
    // still comes out right, because reserve only sets the starting capacity.
    label.reserve((tags.artist ? tags.artist->size() : 0) + tags.title->size() + 3 * kSeparator.size() + 8);
    if (tags.artist && !tags.artist->empty()) {
        label += *tags.artist;
        label += kSeparator;
    }
    label += *tags.title;
    // An infinite tempo has no integer to show, so it is left out like a missing one.
    if (bpm && *bpm > 0 && std::isfinite(*bpm)) {
        label += kSeparator;
        // A long long needs at most 20 characters, sign included, so the buffer cannot run out and
        // only the end pointer is of interest.
        char digits[24];
        // Halves round away from zero: 127.5 shows as 128, 127.4 as 127.
        const auto end =
            std::to_chars(digits, digits + sizeof digits, static_cast<long long>(std::round(*bpm))).ptr;
        // to_chars writes no terminating zero, so the text has to be appended as a range.
        label.append(digits, end);
    }
    if (key) {
        // The code is fetched before the separator is added, so a key with an empty code leaves no
        // dangling dash.
        const auto code = key->camelot();
        if (!code.empty()) {
            label += kSeparator;
            label += code;
        }
    }
    return label;
}

// Copying the whole record and then replacing the id carries later fields along without a change
// here.
Track Track::withID(const KestruneSupport::UUID& newID) const {
    Track copy = *this;
    copy.id = newID;
    return copy;
}

// The tags apply canonical equivalence in their own operator. An absent value differs from a
// present 0, and a NaN in a measured value makes a track unequal even to itself.
bool Track::operator==(const Track& o) const {
    return id == o.id && sourceID == o.sourceID && fingerprint == o.fingerprint && codec == o.codec &&
           sampleRate == o.sampleRate && channels == o.channels && bitDepth == o.bitDepth &&
           declaredBitrateKbps == o.declaredBitrateKbps && duration == o.duration && tags == o.tags &&
           encoderInfo == o.encoderInfo && spectralCutoffHz == o.spectralCutoffHz &&
           spectralPeakDB == o.spectralPeakDB && spectralNoiseFloorDB == o.spectralNoiseFloorDB &&
           spectralConfidence == o.spectralConfidence && spectrumPoints == o.spectrumPoints && bpm == o.bpm &&
           bpmConfidence == o.bpmConfidence && tempoStability == o.tempoStability &&
           tempoStddev == o.tempoStddev && tempoCurve == o.tempoCurve && key == o.key &&
           keyConfidence == o.keyConfidence && keyCorrelation == o.keyCorrelation &&
           keyTuningCents == o.keyTuningCents && loudnessLUFS == o.loudnessLUFS &&
           truePeakDBTP == o.truePeakDBTP && beatOneSeconds == o.beatOneSeconds && beats == o.beats &&
           audioFingerprint == o.audioFingerprint && grade == o.grade &&
           transcodeSuspected == o.transcodeSuspected && textsEqual(skippedAnalyses, o.skippedAnalyses) &&
           textsEqual(qualityNotes, o.qualityNotes) &&
           canonicallyEqualOptional(failureReason, o.failureReason);
}

template <class J> void to_json(J& j, const Track& t) {
    using coding::putOptional;
    j = J::object();
    j["id"] = t.id.uuidString();
    j["sourceID"] = t.sourceID.uuidString();
    j["fingerprint"] = t.fingerprint;
    putOptional(j, "codec", t.codec);
    putOptional(j, "sampleRate", t.sampleRate);
    putOptional(j, "channels", t.channels);
    putOptional(j, "bitDepth", t.bitDepth);
    putOptional(j, "declaredBitrateKbps", t.declaredBitrateKbps);
    putOptional(j, "duration", t.duration);
    j["tags"] = t.tags;
    putOptional(j, "encoderInfo", t.encoderInfo);
    putOptional(j, "spectralCutoffHz", t.spectralCutoffHz);
    putOptional(j, "spectralPeakDB", t.spectralPeakDB);
    putOptional(j, "spectralNoiseFloorDB", t.spectralNoiseFloorDB);
    putOptional(j, "spectralConfidence", t.spectralConfidence);
    j["spectrumPoints"] = t.spectrumPoints;
    putOptional(j, "bpm", t.bpm);
    putOptional(j, "bpmConfidence", t.bpmConfidence);
    putOptional(j, "tempoStability", t.tempoStability);
    putOptional(j, "tempoStddev", t.tempoStddev);
    j["tempoCurve"] = t.tempoCurve;
    putOptional(j, "key", t.key);
    putOptional(j, "keyConfidence", t.keyConfidence);
    putOptional(j, "keyCorrelation", t.keyCorrelation);
    putOptional(j, "keyTuningCents", t.keyTuningCents);
    putOptional(j, "loudnessLUFS", t.loudnessLUFS);
    putOptional(j, "truePeakDBTP", t.truePeakDBTP);
    putOptional(j, "beatOneSeconds", t.beatOneSeconds);
    j["beats"] = t.beats;
    putOptional(j, "audioFingerprint", t.audioFingerprint);
    putOptional(j, "grade", t.grade);
    j["transcodeSuspected"] = t.transcodeSuspected;
    // Written only when there is one: most files skip nothing.
    if (!t.skippedAnalyses.empty())
        j["skippedAnalyses"] = t.skippedAnalyses;
    // Written even when empty, because from_json requires this key.
    j["qualityNotes"] = t.qualityNotes;
    putOptional(j, "failureReason", t.failureReason);
}

// Fields are assigned one by one and the first bad one throws, so after an exception t may mix new
// and old values and should be discarded.
template <class J> void from_json(const J& j, Track& t) {
    using coding::optional;
    using coding::required;
    coding::requireObject(j, "Track");
    t.id = decodeUUID(required<std::string>(j, "id"), "id");
    t.sourceID = decodeUUID(required<std::string>(j, "sourceID"), "sourceID");
    t.fingerprint = required<FileFingerprint>(j, "fingerprint");
    t.codec = optional<AudioCodec>(j, "codec");
    t.sampleRate = optional<std::int64_t>(j, "sampleRate");
    t.channels = optional<std::int64_t>(j, "channels");
    t.bitDepth = optional<std::int64_t>(j, "bitDepth");
    t.declaredBitrateKbps = optional<std::int64_t>(j, "declaredBitrateKbps");
    t.duration = optional<double>(j, "duration");
    t.tags = required<TrackTags>(j, "tags");
    t.encoderInfo = optional<EncoderInfo>(j, "encoderInfo");
    t.spectralCutoffHz = optional<std::int64_t>(j, "spectralCutoffHz");
    t.spectralPeakDB = optional<double>(j, "spectralPeakDB");
    t.spectralNoiseFloorDB = optional<double>(j, "spectralNoiseFloorDB");
    t.spectralConfidence = optional<AnalysisConfidence>(j, "spectralConfidence");
    t.spectrumPoints = required<std::vector<SpectrumPoint>>(j, "spectrumPoints");
    t.bpm = optional<double>(j, "bpm");
    t.bpmConfidence = optional<AnalysisConfidence>(j, "bpmConfidence");
    t.tempoStability = optional<TempoStability>(j, "tempoStability");
    t.tempoStddev = optional<double>(j, "tempoStddev");
    t.tempoCurve = required<std::vector<double>>(j, "tempoCurve");
    t.key = optional<MusicalKey>(j, "key");
    t.keyConfidence = optional<AnalysisConfidence>(j, "keyConfidence");
    t.keyCorrelation = optional<double>(j, "keyCorrelation");
    t.keyTuningCents = optional<double>(j, "keyTuningCents");
    t.loudnessLUFS = optional<double>(j, "loudnessLUFS");
    t.truePeakDBTP = optional<double>(j, "truePeakDBTP");
    t.beatOneSeconds = optional<double>(j, "beatOneSeconds");
    t.beats = required<std::vector<double>>(j, "beats");
    t.audioFingerprint = optional<Fingerprint>(j, "audioFingerprint");
    t.grade = optional<QualityGrade>(j, "grade");
    t.transcodeSuspected = required<bool>(j, "transcodeSuspected");
    // to_json leaves this key out for an empty list, so a missing key has to read as empty;
    // requiring it would reject those records.
    t.skippedAnalyses =
        optional<std::vector<std::string>>(j, "skippedAnalyses").value_or(std::vector<std::string>{});
    t.qualityNotes = required<std::vector<std::string>>(j, "qualityNotes");
    t.failureReason = optional<std::string>(j, "failureReason");
}

KESTRUNE_INSTANTIATE_JSON(const Track&)

} // namespace KestruneCore
