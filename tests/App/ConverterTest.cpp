/*
 * Tests the converter from output names and labels up to the view model and its tab, mostly on
 * audio files rendered into a temporary folder. A job's path is the same throughout: enqueue
 * starts planning in the background, awaitPlanning lets the queue fill, setOutputFolderURL names
 * the destination, and runAll with awaitRun does the conversion. Checks on the queue or on results
 * are valid only after the matching await call. The tab test drives the same view model through
 * button clicks and reads back the texts the tab derives from it.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTreeView>

#include "App/Converter/ConverterTab.h"
#include "App/Converter/ConverterViewModel.h"
#include "App/Shell/NavigationModel.h"
#include "KestruneCore/Services/Conversion/ConversionQueue.h"
#include "KestruneSupport/FileReplace.h"
#include "tests/App/LibraryFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
using namespace VelmoraTest;
namespace fs = std::filesystem;

namespace {

// A player that takes 16-bit, 44.1 kHz WAV, MP3 and AAC, and nothing else.
DeviceProfile wavPlayer() {
    // The narrow limits decide what the tests below get: FLAC is not among the codecs, so it is
    // converted to WAV, and a 48 kHz WAV is converted too because 44100 is the one accepted rate.
    DeviceProfile p;
    p.id = "test.wav-player";
    p.displayName = "WAV Player";
    p.sampleRates = {44100};
    p.bitDepths = {16};
    p.codecs = {AudioCodec::wav, AudioCodec::mp3, AudioCodec::aac};
    return p;
}

// A FLAC file, rendered for real, and its library record.
Track flacTrack(const fs::path& path, double seconds = 1.5) {
    AudioSpec audio;
    audio.seconds = seconds;
    audio.outputArgs = "-c:a flac -sample_fmt s16";
    fs::create_directories(path.parent_path());
    makeAudio(path, audio);
    Track t;
    t.id = KestruneSupport::UUID::random();
    // read yields an optional that is dereferenced unchecked, so the file must have been rendered
    // by now. The format fields after it are filled in by hand and have to agree with the FLAC
    // made above.
    t.fingerprint = *FileFingerprint::read(path);
    t.codec = AudioCodec::flac;
    t.sampleRate = 44100;
    t.bitDepth = 16;
    t.channels = 2;
    t.duration = seconds;
    return t;
}

// Sets the container alone; rate, depth, channels and lossy codec keep the plan's defaults.
ConversionKind losslessTo(ContainerKind container) {
    ConversionPlan plan;
    plan.targetContainer = container;
    return ConversionKind::convert(plan);
}

} // namespace

TEST(ConverterNaming, ExtensionFollowsTheTargetContainer) {
    // Two rows are not plain name matches: mp4 gives "m4a", and an unknown container falls back to
    // "m4a" as well.
    const std::vector<std::pair<ContainerKind, std::string>> table = {
        {ContainerKind::mp3, "mp3"},    {ContainerKind::mp4, "m4a"},   {ContainerKind::wav, "wav"},
        {ContainerKind::aiff, "aiff"},  {ContainerKind::flac, "flac"}, {ContainerKind::ogg, "ogg"},
        {ContainerKind::unknown, "m4a"}};
    for (const auto& [container, extension] : table) {
        // Remuxing and converting must agree on the extension, so both kinds run through the same
        // table.
        EXPECT_EQ(ConversionQueue::outputExtension(ConversionKind::remux(container)), extension);
        EXPECT_EQ(ConversionQueue::outputExtension(losslessTo(container)), extension);
    }
    const auto remux = ConversionKind::remux(ContainerKind::mp4);
    // Without an output folder the result is planned beside its source; with one, as in the next
    // check, the folder replaces the source's parent and the file stem stays.
    EXPECT_EQ(ConversionQueue::plannedOutputURL("/Music/a.mp3", remux, std::nullopt),
              fs::path("/Music/a.m4a"));
    EXPECT_EQ(ConversionQueue::plannedOutputURL("/Music/a.mp3", remux, fs::path("/Out")),
              fs::path("/Out/a.m4a"));
    // Only the last extension goes.
    EXPECT_EQ(ConversionQueue::plannedOutputURL("/Music/a.b.flac", losslessTo(ContainerKind::wav),
                                                fs::path("/Out")),
              fs::path("/Out/a.b.wav"));
}

TEST(ConverterNaming, KindLabels) {
    // The initialisers are positional: container, sample rate, bit depth, channels, lossy codec,
    // bitrate. The bitrate is in bits per second, so 320000 is labelled "320 kbps".
    ConversionPlan lossy{ContainerKind::mp4, std::nullopt,    std::nullopt,
                         std::nullopt,       AudioCodec::aac, 320000};
    ConversionPlan lossless{ContainerKind::flac, 44100, 16, 2, std::nullopt, std::nullopt};
    ConversionPlan mono{ContainerKind::wav, 48000, 24, 1, std::nullopt, std::nullopt};
    // One and two channels are labelled "mono" and "stereo"; other counts, such as this 6, are
    // expected as a number, "6ch". Values left unset drop out of the label.
    ConversionPlan six{ContainerKind::aiff, std::nullopt, std::nullopt, 6, std::nullopt, std::nullopt};
    ConversionPlan hiRes{ContainerKind::mp4, 88200, 24, std::nullopt, std::nullopt, std::nullopt};
    // Rates are shown in kHz without trailing zeros: 22050 becomes 22.05, 88200 becomes 88.2 and
    // 48000 becomes 48.
    ConversionPlan low{ContainerKind::wav, 22050, 16, std::nullopt, std::nullopt, std::nullopt};
    const std::vector<std::pair<ConversionKind, QString>> table = {
        // The output's real extension, and the rate as a DJ reads it.
        {ConversionKind::remux(ContainerKind::mp4), "Remux \u2192 .m4a"},
        {ConversionKind::remux(ContainerKind::mp3), "Remux \u2192 .mp3"},
        {ConversionKind::convert(lossy), "Convert \u2192 .m4a / AAC 320 kbps / (lossy)"},
        {ConversionKind::convert(lossless), "Convert \u2192 .flac / 44.1 kHz / 16-bit / stereo"},
        {ConversionKind::convert(mono), "Convert \u2192 .wav / 48 kHz / 24-bit / mono"},
        {ConversionKind::convert(hiRes), "Convert \u2192 .m4a / 88.2 kHz / 24-bit"},
        {ConversionKind::convert(low), "Convert \u2192 .wav / 22.05 kHz / 16-bit"},
        {ConversionKind::convert(six), "Convert \u2192 .aiff / 6ch"},
    };
    for (const auto& [kind, label] : table)
        EXPECT_EQ(ConverterTab::kindLabel(kind), label);
}

TEST(ConverterViewModel, QueuesOnceReportsTheUnconvertibleAndSwitchesTheTab) {
    TempDir dir;
    ensureQtApplication();
    ConverterViewModel converter;
    const Track flac = flacTrack(dir.path() / "in" / "Song.flac");
    // The files are probed off the GUI thread; the queue fills when that is done.
    converter.enqueue({flac}, {wavPlayer()});
    EXPECT_TRUE(converter.isPlanning());
    // Sent again while the first request is still being planned: the queue must end up with one
    // job, not two.
    converter.enqueue({flac}, {wavPlayer()});
    converter.awaitPlanning();
    ASSERT_EQ(converter.queue().size(), 1u);
    // No output folder has been set, so the planned path lies next to the source.
    EXPECT_EQ(converter.queue()[0].outputURL, dir.path() / "in" / "Song.wav");
    // A plan is present for a conversion, so this tells it apart from a remux.
    EXPECT_TRUE(converter.queue()[0].kind.plan());

    // A file the player already takes needs nothing; one it cannot be given is said so.
    Track wav = flac;
    wav.id = KestruneSupport::UUID::random();
    wav.codec = AudioCodec::wav;
    wav.fingerprint.absolutePath = (dir.path() / "in" / "Ok.wav").string();
    makeAudio(wav.fingerprint.absolutePath, AudioSpec{});
    converter.enqueue({wav}, {wavPlayer()});
    // No Old.wma is ever written; the record, with its codec changed to WMA, is enough to get it
    // reported.
    Track wma = wav;
    wma.id = KestruneSupport::UUID::random();
    wma.codec = AudioCodec::wma;
    wma.fingerprint.absolutePath = (dir.path() / "in" / "Old.wma").string();
    converter.enqueue({wma}, {wavPlayer()});
    // One wait covers both requests above. The WAV must then be in neither list, which is why one
    // unconvertible file and the one earlier job are expected.
    converter.awaitPlanning();
    ASSERT_EQ(converter.notConvertible().size(), 1u);
    EXPECT_EQ(converter.notConvertible()[0].fileName, "Old.wma");
    EXPECT_EQ(converter.notConvertible()[0].deviceNames, std::vector<std::string>{"WAV Player"});
    EXPECT_EQ(converter.queue().size(), 1u);

    // The table's hand-off: queued with the selected players, then the Converter tab.
    LibraryFixture f;
    // The catalog has to hold the profile whose id is selected below, or the hand-off would have
    // no player to plan for.
    f.loadCatalog = [] { return DeviceProfileCatalog({wavPlayer()}); };
    auto library = f.makeReadyModel();
    library->preferences().setSelectedDeviceProfileIDs({"test.wav-player"});
    NavigationModel navigation;
    // An empty selection must leave the current tab alone.
    sendToConverter(library->preferences(), converter, navigation, {});
    EXPECT_EQ(navigation.selectedTab(), AppTab::sonmira);
    Track other = flacTrack(dir.path() / "in" / "Other.flac");
    sendToConverter(library->preferences(), converter, navigation, {other});
    // The tab changes at once, before planning ends, whereas the new job can be counted only after
    // awaitPlanning.
    EXPECT_EQ(navigation.selectedTab(), AppTab::converter);
    converter.awaitPlanning();
    EXPECT_EQ(converter.queue().size(), 2u);
}

// A file trashed or moved from another tab leaves the queue unless it was converted already.
TEST(ConverterViewModel, JobsOfFilesThatLeftTheirPlaceLeaveTheQueue) {
    TempDir dir;
    ensureQtApplication();
    ConverterViewModel converter;
    const Track a = flacTrack(dir.path() / "in" / "A.flac");
    const Track b = flacTrack(dir.path() / "in" / "B.flac");
    converter.enqueue({a, b}, {wavPlayer()});
    converter.awaitPlanning();
    ASSERT_EQ(converter.queue().size(), 2u);
    // Connected after planning, so the signals from filling the queue are not counted. An unknown
    // id must emit nothing, and a known one exactly one signal.
    int changes = 0;
    QObject::connect(&converter, &ConverterViewModel::queueChanged, [&] { ++changes; });
    converter.forgetTracks({KestruneSupport::UUID::random()});
    EXPECT_EQ(changes, 0);
    converter.forgetTracks({a.id});
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(converter.queue().size(), 1u);
    EXPECT_EQ(converter.queue()[0].trackID, b.id);
}

// Three jobs whose second source is gone: the run converts the others, records the failure, and a
// second run retries only that job. Sources are never touched; names never collide.
TEST(ConverterViewModel, RunsRecordsFailuresAndRetriesThem) {
    TempDir dir;
    ensureQtApplication();
    ConverterViewModel converter;
    const Track a = flacTrack(dir.path() / "in" / "A.flac");
    const Track b = flacTrack(dir.path() / "in" / "B.flac");
    const Track c = flacTrack(dir.path() / "in" / "C.flac");
    converter.enqueue({a, b, c}, {wavPlayer()});
    converter.awaitPlanning();
    ASSERT_EQ(converter.queue().size(), 3u);
    converter.runAll(); // no folder yet: nothing happens
    EXPECT_FALSE(converter.isRunning());
    const auto bBytes = readBytes(b.url());
    // Moved away after planning, so the job is already queued and the failure happens in the run
    // itself.
    fs::rename(b.url(), dir.path() / "B.flac.away");
    // The test does not create this folder; finding the outputs in it later shows that the
    // converter does.
    const fs::path out = dir.path() / "out";
    converter.setOutputFolderURL(out);
    // Records the state as a listener sees it at each signal. The expected {true, false} means one
    // signal at the start and one at the end, each sent after isRunning has changed.
    std::vector<bool> running;
    QObject::connect(&converter, &ConverterViewModel::runStateChanged,
                     [&] { running.push_back(converter.isRunning()); });
    converter.runAll();
    EXPECT_TRUE(converter.isRunning());
    converter.clear(); // refused while running
    // Refused like clear: the queue keeps its three jobs until the run is over.
    converter.remove(converter.queue()[0].id);
    EXPECT_EQ(converter.queue().size(), 3u);
    converter.awaitRun();
    EXPECT_EQ(running, (std::vector<bool>{true, false}));
    // Jobs keep the order they were queued in, so q[0], q[1] and q[2] are A, B and C.
    const auto& q = converter.queue();
    EXPECT_EQ(converter.completedJobIDs(), (std::set<KestruneSupport::UUID>{q[0].id, q[2].id}));
    ASSERT_EQ(converter.failedJobIDs().size(), 1u);
    // Plain words in the row; the particulars went to the debug log.
    EXPECT_EQ(converter.failedJobIDs().at(q[1].id),
              "The file could not be read. It may have been moved, renamed or deleted.");
    EXPECT_FALSE(converter.currentJobID());
    EXPECT_EQ(ffprobeValue(out / "A.wav", "stream", "codec_name"), "pcm_s16le");
    EXPECT_TRUE(fs::exists(out / "C.wav"));
    EXPECT_FALSE(fs::exists(out / "B.wav"));
    // The fingerprint taken before the conversion still matches, so the source was not altered.
    EXPECT_EQ(FileFingerprint::read(a.url()), a.fingerprint);

    // The source is back: the second run converts it alone, into a name of its own.
    fs::rename(dir.path() / "B.flac.away", b.url());
    // Takes the name the retry would use. The job must then write "B (1).wav", store that path as
    // its outputURL and leave this file's text as it is.
    KestruneSupport::writeFileAtomically(out / "B.wav", "someone else's file");
    converter.runAll();
    converter.awaitRun();
    EXPECT_EQ(converter.completedJobIDs().size(), 3u);
    EXPECT_TRUE(converter.failedJobIDs().empty());
    EXPECT_EQ(converter.queue()[1].outputURL, out / "B (1).wav");
    EXPECT_EQ(readText(out / "B.wav"), "someone else's file");
    EXPECT_EQ(ffprobeValue(out / "B (1).wav", "stream", "sample_rate"), "44100");
    EXPECT_FALSE(fs::exists(out / "A (1).wav")); // completed jobs are not run again
    EXPECT_EQ(readBytes(b.url()), bBytes);

    // With no run in progress remove is accepted, and it also drops the job's id from the
    // completed set, taking both counts from 3 to 2.
    converter.remove(converter.queue()[0].id);
    EXPECT_EQ(converter.queue().size(), 2u);
    EXPECT_EQ(converter.completedJobIDs().size(), 2u);
}

TEST(ConverterViewModel, NamesAreUniqueInARunAndNeverTheSource) {
    TempDir dir;
    ensureQtApplication();
    ConverterViewModel converter;
    // Two "Intro" recordings from two folders, and a WAV whose output would be itself.
    const Track x = flacTrack(dir.path() / "x" / "Intro.flac");
    const Track y = flacTrack(dir.path() / "y" / "Intro.flac");
    // The player takes WAV at 44.1 kHz, so the 48 kHz rate is what gets this file queued; at 44.1
    // kHz it would need no conversion.
    AudioSpec hiRes;
    hiRes.seconds = 1;
    hiRes.sampleRate = 48000;
    hiRes.outputArgs = "-c:a pcm_s16le";
    const fs::path wavPath = makeAudio(dir.path() / "y" / "Loop.wav", hiRes);
    Track wav;
    wav.id = KestruneSupport::UUID::random();
    wav.fingerprint = *FileFingerprint::read(wavPath);
    wav.codec = AudioCodec::wav;
    wav.sampleRate = 48000;
    wav.bitDepth = 16;
    wav.channels = 2;
    converter.enqueue({x, y, wav}, {wavPlayer()});
    converter.awaitPlanning();
    ASSERT_EQ(converter.queue().size(), 3u);
    const auto wavBytes = readBytes(wavPath);
    // The output folder is also where the second Intro and Loop.wav live, which sets up the clash
    // between an output and its own source.
    converter.setOutputFolderURL(dir.path() / "y");
    converter.runAll();
    converter.awaitRun();
    EXPECT_TRUE(converter.failedJobIDs().empty());
    // The first job gets the plain name, the second finds Intro.wav taken and becomes "Intro
    // (1).wav", and Loop avoids its own source by becoming "Loop (1).wav".
    EXPECT_EQ(converter.queue()[0].outputURL, dir.path() / "y" / "Intro.wav");
    EXPECT_EQ(converter.queue()[1].outputURL, dir.path() / "y" / "Intro (1).wav");
    EXPECT_EQ(converter.queue()[2].outputURL, dir.path() / "y" / "Loop (1).wav");
    EXPECT_EQ(readBytes(wavPath), wavBytes);
    EXPECT_EQ(ffprobeValue(dir.path() / "y" / "Loop (1).wav", "stream", "sample_rate"), "44100");
}

TEST(ConverterTab, CountsButtonsAndHelpFollowTheQueue) {
    TempDir dir;
    ensureQtApplication();
    ConverterViewModel converter;
    // Stands in for the folder dialog. The lambda captures it by reference, so a later assignment
    // changes what the next click returns; while it is empty, the click counts as cancelled.
    std::optional<std::string> pick;
    ConverterTab tab(converter, [&] { return pick; });
    EXPECT_TRUE(tab.showsEmptyState());
    EXPECT_EQ(tab.countLabel().text(), "0 files");
    // isVisibleTo tells whether the label would show if the tab did, so the tab need not be shown
    // on screen.
    EXPECT_FALSE(tab.failedLabel().isVisibleTo(&tab));
    EXPECT_FALSE(tab.completedLabel().isVisibleTo(&tab));
    EXPECT_FALSE(tab.clearButton().isEnabled());
    EXPECT_FALSE(tab.convertButton().isEnabled());
    EXPECT_EQ(tab.folderButton().text(), "Choose output folder\u2026");

    const Track t = flacTrack(dir.path() / "in" / "One.flac");
    converter.enqueue({t}, {wavPlayer()});
    converter.awaitPlanning();
    EXPECT_FALSE(tab.showsEmptyState());
    EXPECT_EQ(tab.countLabel().text(), "1 file");
    EXPECT_EQ(tab.convertButton().text(), "Convert 1");
    // A queued file is not enough: the button already counts it but stays disabled until a folder
    // is chosen.
    EXPECT_FALSE(tab.convertButton().isEnabled());
    // A greyed-out button says why.
    EXPECT_EQ(tab.convertButton().toolTip(), "Choose an output folder first.");
    EXPECT_EQ(tab.convertHintLabel().text(), "Choose an output folder first.");
    EXPECT_TRUE(tab.convertHintLabel().isVisibleTo(&tab));
    EXPECT_TRUE(tab.clearButton().isEnabled());

    tab.folderButton().click(); // cancelled: nothing changes
    EXPECT_FALSE(converter.outputFolderURL());
    pick = (dir.path() / "Converted").string();
    tab.folderButton().click();
    // The button shows the last part of the chosen path, not the whole of it.
    EXPECT_EQ(tab.folderButton().text(), "Converted");
    EXPECT_TRUE(tab.convertButton().isEnabled());
    EXPECT_EQ(tab.convertButton().toolTip(), "Convert all queued files.");
    EXPECT_FALSE(tab.convertHintLabel().isVisibleTo(&tab));

    // The click runs its handler directly, so the running state can be checked right after it,
    // without turning the event loop.
    tab.convertButton().click();
    EXPECT_EQ(tab.convertButton().text(), "Converting\u2026");
    EXPECT_FALSE(tab.convertButton().isEnabled());
    EXPECT_FALSE(tab.clearButton().isEnabled());
    converter.awaitRun();
    EXPECT_EQ(tab.completedLabel().text(), "1 completed");
    EXPECT_TRUE(tab.completedLabel().isVisibleTo(&tab));
    // A finished job keeps its row until the queue is cleared.
    EXPECT_EQ(tab.list().model()->rowCount(), 1);
    // Nothing is left to convert: the button neither counts the done file nor looks ready.
    EXPECT_EQ(tab.convertButton().text(), "Convert");
    EXPECT_FALSE(tab.convertButton().isEnabled());
    EXPECT_EQ(tab.convertHintLabel().text(), "The queued file is converted.");
    EXPECT_TRUE(tab.convertHintLabel().isVisibleTo(&tab));

    // A copy of the converted track with a new id, codec and path, so it counts as another file;
    // nothing exists at that path.
    Track wma = t;
    wma.id = KestruneSupport::UUID::random();
    wma.codec = AudioCodec::wma;
    wma.fingerprint.absolutePath = (dir.path() / "in" / "Old.wma").string();
    converter.enqueue({wma}, {wavPlayer()});
    converter.awaitPlanning();
    EXPECT_EQ(tab.notConvertibleLabel().text(), "Old.wma: not convertible for WAV Player");
    // Clearing removes the finished job and the message about Old.wma together, which brings the
    // empty state back.
    tab.clearButton().click();
    EXPECT_TRUE(tab.showsEmptyState());
    EXPECT_FALSE(tab.notConvertibleLabel().isVisibleTo(&tab));
}
