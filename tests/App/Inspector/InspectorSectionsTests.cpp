/*
 * Tracks are built by hand, turned into sections by detailSections and issueSection, and compared
 * as plain text, with no widget involved. Three helpers flatten the result into titles,
 * "Label=value" strings and item kinds, so one comparison covers content, order and absence
 * together. The first two tests take a nearly empty track and a nearly full one; the last runs a
 * table of edge cases with one small change each. German number formats are active throughout, so
 * a comma in any expected number would show as a failure.
 */
#include <gtest/gtest.h>

#include "App/Inspector/InspectorSections.h"
#include "tests/App/Inspector/InspectorTestSupport.h"

using namespace KestruneCore;
using namespace InspectorSections;

namespace {

// Returns a pointer into the vector passed in, or null when no title matches. The vector must
// outlive the pointer, which is why callers keep the sections in a local first.
const Section* find(const std::vector<Section>& sections, const QString& title) {
    for (const auto& s : sections)
        if (s.title == title)
            return &s;
    return nullptr;
}

QStringList titles(const std::vector<Section>& sections) {
    QStringList out;
    for (const auto& s : sections)
        out << s.title;
    return out;
}

// "Label=value" of every row of a section ("!" after the value when it is orange).
QStringList rows(const Section* s) {
    // A missing section and a section without rows both give an empty list, so a test that must
    // tell them apart checks the pointer itself. Items of other kinds, such as the chart or the
    // notes, are skipped.
    QStringList out;
    if (!s)
        return out;
    for (const auto& i : s->items)
        if (i.kind == Item::Kind::row)
            out << i.row.label + "=" + i.row.value + (i.row.tone == Tone::orange ? "!" : "");
    return out;
}

// Unlike rows, this needs a section that exists: a null pointer is dereferenced.
std::vector<Item::Kind> kinds(const Section* s) {
    std::vector<Item::Kind> out;
    for (const auto& i : s->items)
        out.push_back(i.kind);
    return out;
}

} // namespace

TEST(InspectorSections, EmptyTrackShowsAudioWithDashesAndTheFile) {
    VelmoraTest::GermanLocale german;
    Track t;
    t.fingerprint.absolutePath = "/music/a.mp3";
    t.fingerprint.size = 1234;
    const auto s = detailSections(t);
    // The full list of titles is compared, so an extra section fails the test as surely as a
    // missing one.
    EXPECT_EQ(titles(s), (QStringList{"Audio", "File"}));
    const QString dash = QString::fromUtf8("\u2014");
    EXPECT_EQ(rows(find(s, "Audio")),
              (QStringList{"Codec=" + dash, "Bitrate=" + dash, "Sample rate=" + dash, "Bit depth=" + dash,
                           "Channels=" + dash, "Duration=" + dash}));
    const auto file = rows(find(s, "File"));
    // An assertion rather than an expectation, because the next lines index the second row.
    ASSERT_EQ(file.size(), 2);
    EXPECT_EQ(file[1], "Path=/music/a.mp3");
    EXPECT_TRUE(find(s, "File")->items[1].row.multiline);
    EXPECT_EQ(kinds(find(s, "File")).back(), Item::Kind::fileActions);
    EXPECT_FALSE(issueSection(t));
}

// One track fills every section, with values picked so that rounding, units and colour thresholds
// show in the text.
TEST(InspectorSections, FormatsUnderAGermanLocale) {
    VelmoraTest::GermanLocale german;
    Track t;
    t.codec = AudioCodec::mp3;
    t.declaredBitrateKbps = 320;
    t.sampleRate = 44100;
    t.bitDepth = 16;
    t.channels = 2;
    // Rounded to whole seconds before it is split: 3599.5 becomes 3600 and reads 1:00:00, not
    // 59:60.
    t.duration = 3599.5;
    t.bpm = 127.96;
    t.tempoStability = TempoStability::stable;
    t.tempoStddev = 0.5;
    t.bpmConfidence = AnalysisConfidence::high;
    t.key = MusicalKey{9, MusicalMode::minor};
    t.keyConfidence = AnalysisConfidence::medium;
    t.keyTuningCents = 12.4;
    t.loudnessLUFS = -8.456;
    // Shown as -1.0 yet orange, because the tone follows the stored -0.97, which is above -1.0,
    // and not the rounded text. The table below holds the other side, where exactly -1.0 stays
    // primary.
    t.truePeakDBTP = -0.97;
    t.encoderInfo = EncoderInfo{};
    t.encoderInfo->encoderString = "LAME3.100";
    t.encoderInfo->vbrMethod = VBRMethod::cbr;
    t.encoderInfo->abrTargetKbps = 192;
    t.encoderInfo->lowpassHz = 19500;
    t.spectralCutoffHz = 16000;
    // A tie that a double holds exactly. The expected text is -0.2, so the tie goes to the even
    // digit and not away from zero.
    t.spectralPeakDB = -0.25;
    t.spectralNoiseFloorDB = -92.04;
    t.spectralConfidence = AnalysisConfidence::low;
    t.spectrumPoints = {SpectrumPoint{100, -20}};
    t.transcodeSuspected = true;
    t.qualityNotes = {"Cut-off at 16 kHz"};
    t.tags.year = 2024;
    t.tags.taggedBPM = 128;
    t.tags.taggedKey = "8A";
    t.failureReason = "Could not read file";
    const auto s = detailSections(t);
    EXPECT_EQ(titles(s), (QStringList{"Audio", "BPM & Key", "Loudness", "Encoder", "Spectral analysis",
                                      "File", "Tags"}));
    EXPECT_EQ(rows(find(s, "Audio")), (QStringList{"Codec=MP3", "Bitrate=320 kbps", "Sample rate=44.1 kHz",
                                                   "Bit depth=16-bit", "Channels=2", "Duration=1:00:00"}));
    // Tempo and key share one leading item that is not a row, so its three texts are checked
    // directly and do not appear in the rows compared after it.
    const Section* bk = find(s, "BPM & Key");
    ASSERT_EQ(bk->items.front().kind, Item::Kind::tempoKey);
    EXPECT_EQ(bk->items.front().tempoKey.bpm, QString("128.0"));
    EXPECT_EQ(bk->items.front().tempoKey.camelot, QString("8A"));
    EXPECT_EQ(bk->items.front().tempoKey.keyName, QString("A minor"));
    EXPECT_EQ(rows(bk),
              (QStringList{"Stability=Stable", QString::fromUtf8("Stddev=\u00B10.50 BPM"), "BPM conf.=High",
                           "Key conf.=Medium", "Tuning offset=+12 cents from A=440"}));
    EXPECT_EQ(rows(find(s, "Loudness")), (QStringList{"Integrated=-8.5 LUFS", "True peak=-1.0 dBTP!"}));
    EXPECT_EQ(rows(find(s, "Encoder")),
              (QStringList{"Encoder=LAME3.100", "Mode=CBR", "ABR target=192 kbps", "Lowpass=19.5 kHz"}));
    const Section* spectral = find(s, "Spectral analysis");
    // The order is part of the check: the chart comes first, then the four rows, then the
    // transcode warning and last the notes.
    EXPECT_EQ(kinds(spectral), (std::vector<Item::Kind>{Item::Kind::spectrumChart, Item::Kind::row,
                                                        Item::Kind::row, Item::Kind::row, Item::Kind::row,
                                                        Item::Kind::transcodeWarning, Item::Kind::notes}));
    EXPECT_EQ(rows(spectral),
              (QStringList{"Cutoff=16.0 kHz", "Peak=-0.2 dB", "Noise floor=-92.0 dB", "Confidence=Low"}));
    EXPECT_EQ(rows(find(s, "Tags")), (QStringList{"Year=2024", "Tagged BPM=128.0", "Tagged Key=8A"}));
    ASSERT_TRUE(issueSection(t));
    EXPECT_EQ(issueSection(t)->items.front().texts, QStringList{"Could not read file"});
}

TEST(InspectorSections, RowRules) {
    VelmoraTest::GermanLocale german;
    // A named section with no rows means that the section is present but has nothing to list,
    // which differs from a null section.
    struct Case {
        const char* name;
        std::function<void(Track&)> set;
        const char* section;
        QStringList rows; // empty with a null section: the section is absent
    };
    const QString dash = QString::fromUtf8("\u2014");
    const std::vector<Case> cases = {
        {"tuning 4.9 gives no row",
         [](Track& t) {
             // The tempo is there only to make the section appear, so that the missing tuning row
             // can be seen. Offsets of 4.9 either way are left out, while -5 in the third case is
             // shown.
             t.bpm = 120;
             t.keyTuningCents = 4.9;
         },
         "BPM & Key",
         {}},
        {"tuning -4.9 gives no row",
         [](Track& t) {
             t.bpm = 120;
             t.keyTuningCents = -4.9;
         },
         "BPM & Key",
         {}},
        {"tuning -5",
         [](Track& t) {
             t.bpm = 120;
             t.keyTuningCents = -5;
         },
         "BPM & Key",
         {"Tuning offset=-5 cents from A=440"}},
        {"a track without a steady beat says so, beside its key",
         [](Track& t) {
             // The missing beat is reported as a row of its own. The key adds no row, so this case
             // and the next, which has no key, expect the same list.
             t.tempoStability = TempoStability::beatless;
             t.key = MusicalKey{0, MusicalMode::major};
         },
         "BPM & Key",
         {"BPM=No steady beat"}},
        {"a track without a steady beat and without a key",
         [](Track& t) { t.tempoStability = TempoStability::beatless; },
         "BPM & Key",
         {"BPM=No steady beat"}},
        {"true peak exactly -1.0 stays primary",
         [](Track& t) { t.truePeakDBTP = -1.0; },
         "Loudness",
         {"True peak=-1.0 dBTP"}},
        {"true peak 0.3 is orange",
         [](Track& t) { t.truePeakDBTP = 0.3; },
         "Loudness",
         {"True peak=0.3 dBTP!"}},
        {"preset name alone is no encoder information",
         [](Track& t) {
             // The expected titles are Audio and File alone, so an encoder record that holds
             // nothing but a preset name does not open the Encoder section.
             t.encoderInfo = EncoderInfo{};
             t.encoderInfo->presetName = "V0";
         },
         nullptr,
         {}},
        {"CBR alone",
         [](Track& t) {
             t.encoderInfo = EncoderInfo{};
             t.encoderInfo->vbrMethod = VBRMethod::cbr;
         },
         "Encoder",
         {"Mode=CBR"}},
        {"lowpass and ABR of 0 give no rows",
         [](Track& t) {
             t.encoderInfo = EncoderInfo{};
             t.encoderInfo->encoderString = "";
             // Zero counts as no value here: neither "Lowpass" nor "ABR target" may appear.
             t.encoderInfo->lowpassHz = 0;
             t.encoderInfo->abrTargetKbps = 0;
         },
         "Encoder",
         {"Encoder="}},
        {"transcode without cutoff or notes shows no spectral section",
         [](Track& t) {
             // Neither the suspicion nor the stored spectrum points are enough to open the section
             // by themselves. The full track above, which has a cut-off and notes as well, does
             // show it.
             t.transcodeSuspected = true;
             t.spectrumPoints = {SpectrumPoint{100, -20}};
         },
         nullptr,
         {}},
        {"sample rate 48000",
         [](Track& t) {
             // A whole number of kilohertz drops the decimal, giving 48 kHz, where 44100 gives
             // 44.1 kHz. The duration of 59.5 rounds to 60 seconds and carries into the minutes as
             // 1:00.
             t.sampleRate = 48000;
             t.duration = 59.5;
         },
         "Audio",
         {"Codec=" + dash, "Bitrate=" + dash, "Sample rate=48 kHz", "Bit depth=" + dash, "Channels=" + dash,
          "Duration=1:00"}},
        {"only title among the tags: caption without rows", [](Track& t) { t.tags.title = "x"; }, "Tags", {}},
    };
    for (const Case& c : cases) {
        Track t;
        c.set(t);
        const auto s = detailSections(t);
        // With no section named, the whole title list is compared, which proves that nothing
        // beyond the two standing sections was added.
        if (!c.section) {
            EXPECT_EQ(titles(s), (QStringList{"Audio", "File"})) << c.name;
            continue;
        }
        // Stops before the rows are compared, since rows would turn a missing section into an
        // empty list and let the cases that expect no rows pass wrongly.
        const Section* section = find(s, c.section);
        ASSERT_NE(section, nullptr) << c.name;
        EXPECT_EQ(rows(section), c.rows) << c.name;
    }

    // An HE-AAC profile brings the orange note; LC does not.
    for (auto [profile, note] :
         {std::pair{AACProfile::he, true}, {AACProfile::heV2, true}, {AACProfile::lc, false}}) {
        Track t;
        t.encoderInfo = EncoderInfo{};
        t.encoderInfo->aacProfile = profile;
        const auto s = detailSections(t);
        // The note has to be the last item. The LC profile must still open the Encoder section, or
        // kinds would have no section to read.
        const auto k = kinds(find(s, "Encoder"));
        EXPECT_EQ(k.back() == Item::Kind::sbrNote, note) << static_cast<int>(profile);
    }
    // A key without a tempo shows the key alone.
    Track keyOnly;
    keyOnly.key = MusicalKey{0, MusicalMode::major};
    // The sections are a temporary that lives only to the end of this statement, so the display is
    // copied out of it here; keeping the pointer from find would leave it dangling.
    const auto display = find(detailSections(keyOnly), "BPM & Key")->items.front().tempoKey;
    EXPECT_FALSE(display.bpm);
    EXPECT_EQ(display.camelot, QString("8B"));
}
