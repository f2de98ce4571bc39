/*
 * Turns a track's optional fields into titled lists of rows and special items, without creating
 * any widget. One builder per section decides whether the section appears at all and which rows it
 * gets; detailSections calls them and fixes the order. Absent values mostly drop their row, while
 * the audio section keeps a fixed set of rows with a placeholder. Items that are not label and
 * value pairs carry a kind, and their content sits in the texts or tempoKey member, or is left for
 * the view to supply.
 */
#include "App/Inspector/InspectorSections.h"
#include "App/Shared/QtText.h"

#include <cmath>

#include <fmt/format.h>

#include "App/Shared/Formatters.h"

using namespace KestruneCore;

namespace InspectorSections {
namespace {

Item row(const QString& label, const std::string& value, Tone tone = Tone::primary) {
    Item item;
    item.row = Row{label, qs(value), tone};
    return item;
}

// For items without a label: the view has to go by the kind, since the row member stays empty.
Item ofKind(Item::Kind kind, QStringList texts = {}) {
    Item item;
    item.kind = kind;
    item.texts = std::move(texts);
    return item;
}

// Present for every track, with the same six rows, so the layout does not shift between tracks. A
// missing codec or channel count is replaced here; the other four fields are passed to Formatters
// as they are.
Section audio(const Track& t) {
    Section s{QStringLiteral("Audio"), {}};
    s.items.push_back(row(QStringLiteral("Codec"), t.codec ? displayName(*t.codec) : Formatters::kMissing));
    s.items.push_back(row(QStringLiteral("Bitrate"), Formatters::bitrate(t.declaredBitrateKbps)));
    s.items.push_back(row(QStringLiteral("Sample rate"), Formatters::sampleRate(t.sampleRate)));
    s.items.push_back(row(QStringLiteral("Bit depth"), Formatters::bitDepth(t.bitDepth)));
    s.items.push_back(
        row(QStringLiteral("Channels"), t.channels ? fmt::format("{}", *t.channels) : Formatters::kMissing));
    s.items.push_back(row(QStringLiteral("Duration"), Formatters::duration(t.duration)));
    return s;
}

// A tempo, a key or a beatless verdict opens the section. Stability other than beatless, deviation
// and confidence only add rows to a section that is already open.
std::optional<Section> tempoAndKey(const Track& t) {
    const bool beatless = t.tempoStability == TempoStability::beatless;
    if (!t.bpm && !t.key && !beatless)
        return std::nullopt;
    Section s{QStringLiteral("BPM & Key"), {}};
    // Either half is enough for the large display: a track at 128 BPM without a key gets "128.0"
    // and leaves camelot and keyName unset.
    if (t.bpm || t.key) {
        Item display;
        display.kind = Item::Kind::tempoKey;
        if (t.bpm)
            display.tempoKey.bpm = qs(fmt::format("{:.1f}", *t.bpm));
        if (t.key) {
            display.tempoKey.camelot = qs(t.key->camelot());
            display.tempoKey.keyName = qs(t.key->displayName());
        }
        s.items.push_back(display);
    }
    // Beatless is reported under the BPM label and takes the place of the Stability row, so the
    // two never appear together.
    if (beatless)
        s.items.push_back(row(QStringLiteral("BPM"), displayName(TempoStability::beatless)));
    else if (t.tempoStability)
        s.items.push_back(row(QStringLiteral("Stability"), displayName(*t.tempoStability)));
    if (t.tempoStddev)
        s.items.push_back(row(QStringLiteral("Stddev"), fmt::format("\u00B1{:.2f} BPM", *t.tempoStddev)));
    if (t.bpmConfidence)
        s.items.push_back(row(QStringLiteral("BPM conf."), displayName(*t.bpmConfidence)));
    if (t.keyConfidence)
        s.items.push_back(row(QStringLiteral("Key conf."), displayName(*t.keyConfidence)));
    // Offsets smaller than 5 cents in either direction are left out. The sign is always printed:
    // 4.9 gives no row, 12.3 reads "+12 cents from A=440" and -7.6 reads "-8 cents from A=440".
    if (t.keyTuningCents && std::fabs(*t.keyTuningCents) >= 5)
        s.items.push_back(
            row(QStringLiteral("Tuning offset"), fmt::format("{:+.0f} cents from A=440", *t.keyTuningCents)));
    return s;
}

std::optional<Section> loudness(const Track& t) {
    if (!t.loudnessLUFS && !t.truePeakDBTP)
        return std::nullopt;
    Section s{QStringLiteral("Loudness"), {}};
    if (t.loudnessLUFS)
        s.items.push_back(row(QStringLiteral("Integrated"), fmt::format("{:.1f} LUFS", *t.loudnessLUFS)));
    // The limit itself is not a warning: -1.0 stays in the primary tone. A stored -0.96 also
    // prints as "-1.0 dBTP" but is orange, because the comparison uses the unrounded value.
    if (t.truePeakDBTP)
        s.items.push_back(row(QStringLiteral("True peak"), fmt::format("{:.1f} dBTP", *t.truePeakDBTP),
                              *t.truePeakDBTP > kTruePeakWarningDBTP ? Tone::orange : Tone::primary));
    return s;
}

std::optional<Section> encoder(const Track& t) {
    if (!t.encoderInfo || t.encoderInfo->isEmpty())
        return std::nullopt;
    const EncoderInfo& e = *t.encoderInfo;
    Section s{QStringLiteral("Encoder"), {}};
    if (e.encoderString)
        s.items.push_back(row(QStringLiteral("Encoder"), *e.encoderString));
    // The method is not optional; its unknown value plays the part of a missing one.
    if (e.vbrMethod != VBRMethod::unknown)
        s.items.push_back(row(QStringLiteral("Mode"), displayName(e.vbrMethod)));
    if (e.presetName)
        s.items.push_back(row(QStringLiteral("Preset"), *e.presetName));
    // A stored 0 is treated like no value, here and for the lowpass below, so no "0 kbps" or "0.0
    // kHz" row appears.
    if (e.abrTargetKbps && *e.abrTargetKbps >= 1)
        s.items.push_back(row(QStringLiteral("ABR target"), fmt::format("{} kbps", *e.abrTargetKbps)));
    if (e.lowpassHz && *e.lowpassHz >= 1)
        s.items.push_back(row(QStringLiteral("Lowpass"),
                              fmt::format("{:.1f} kHz", static_cast<double>(*e.lowpassHz) / 1000.0)));
    if (e.aacProfile) {
        s.items.push_back(row(QStringLiteral("AAC profile"), displayName(*e.aacProfile)));
        // The note must directly follow the profile row, as it explains that profile and the item
        // order is the display order.
        if (usesSBR(*e.aacProfile))
            s.items.push_back(ofKind(Item::Kind::sbrNote, {QString::fromUtf8(kSBRNote)}));
    }
    return s;
}

// Only a cutoff or a quality note opens this section; the chart, the levels, the confidence and
// the transcode warning are added once it is open. A cutoff of 16000 Hz reads "16.0 kHz".
std::optional<Section> spectral(const Track& t) {
    if (!t.spectralCutoffHz && t.qualityNotes.empty())
        return std::nullopt;
    Section s{QStringLiteral("Spectral analysis"), {}};
    // The item carries no points, only the place of the chart; the view has to take the data from
    // the track.
    if (!t.spectrumPoints.empty())
        s.items.push_back(ofKind(Item::Kind::spectrumChart));
    if (t.spectralCutoffHz)
        s.items.push_back(row(QStringLiteral("Cutoff"),
                              fmt::format("{:.1f} kHz", static_cast<double>(*t.spectralCutoffHz) / 1000.0)));
    if (t.spectralPeakDB)
        s.items.push_back(row(QStringLiteral("Peak"), fmt::format("{:.1f} dB", *t.spectralPeakDB)));
    if (t.spectralNoiseFloorDB)
        s.items.push_back(
            row(QStringLiteral("Noise floor"), fmt::format("{:.1f} dB", *t.spectralNoiseFloorDB)));
    if (t.spectralConfidence)
        s.items.push_back(row(QStringLiteral("Confidence"), displayName(*t.spectralConfidence)));
    if (t.transcodeSuspected)
        s.items.push_back(ofKind(Item::Kind::transcodeWarning, {QStringLiteral("Transcode suspected")}));
    if (!t.qualityNotes.empty()) {
        QStringList notes;
        for (const auto& n : t.qualityNotes)
            notes << qs(n);
        s.items.push_back(ofKind(Item::Kind::notes, notes));
    }
    return s;
}

Section file(const Track& t) {
    Section s{QStringLiteral("File"), {}};
    s.items.push_back(row(QStringLiteral("Size"), Formatters::fileSize(t.fingerprint.size)));
    Item path = row(QStringLiteral("Path"), t.fingerprint.absolutePath);
    // Marks the path for wrapping, since it can be far longer than the other values.
    path.row.multiline = true;
    s.items.push_back(path);
    s.items.push_back(ofKind(Item::Kind::fileActions));
    return s;
}

std::optional<Section> tags(const Track& t) {
    if (t.tags.isEmpty())
        return std::nullopt;
    Section s{QStringLiteral("Tags"), {}};
    if (t.tags.genre)
        s.items.push_back(row(QStringLiteral("Genre"), *t.tags.genre));
    if (t.tags.year)
        s.items.push_back(row(QStringLiteral("Year"), fmt::format("{}", *t.tags.year)));
    if (t.tags.taggedBPM)
        s.items.push_back(row(QStringLiteral("Tagged BPM"), fmt::format("{:.1f}", *t.tags.taggedBPM)));
    if (t.tags.taggedKey)
        s.items.push_back(row(QStringLiteral("Tagged Key"), *t.tags.taggedKey));
    return s;
}

} // namespace

std::vector<Section> detailSections(const Track& track) {
    std::vector<Section> out;
    out.push_back(audio(track));
    // All four builders run before the loop starts. The elements of a braced list are const, so
    // the loop takes each by value; moving from that copy spares a second copy of the items.
    for (auto s : {tempoAndKey(track), loudness(track), encoder(track), spectral(track)})
        if (s)
            out.push_back(std::move(*s));
    out.push_back(file(track));
    if (auto s = tags(track))
        out.push_back(std::move(*s));
    return out;
}

// Kept apart from detailSections so that the caller can place it separately; without a failure
// reason there is nothing to show.
std::optional<Section> issueSection(const Track& track) {
    if (!track.failureReason)
        return std::nullopt;
    return Section{QStringLiteral("Issue"), {ofKind(Item::Kind::issueText, {qs(*track.failureReason)})}};
}

} // namespace InspectorSections
