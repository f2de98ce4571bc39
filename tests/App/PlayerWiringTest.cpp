/*
 * Runs the library tab and the player together on real audio files and a real scan, with a
 * NullAudioOutput as the player's output. Each test makes its files, attaches the player to the
 * tab, adds and scans the folder, and then changes the selection on the model; the tab carries
 * that to the player. Scans and loads finish through the event loop, so a test waits for each
 * before it reads the result. The outcome is read from the player itself, from its loadFinished
 * signal, or from the text the player view shows.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QLabel>

#include "App/Library/LibraryTab.h"
#include "App/Library/TrackTableModel.h"
#include "App/Library/TrackTableView.h"
#include "App/Player/PlayerEngine.h"
#include "App/Player/PlayerView.h"
#include "App/Shell/MainWindow.h"
#include "KestruneCore/Services/Playback/NullAudioOutput.h"
#include "tests/App/LibraryFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using namespace VelmoraTest;

// The library tab hands its selection and its "Load in Player" to the player: loaded, not
// playing; the loaded track is not loaded again; clearing the selection keeps it.
TEST(PlayerWiring, SelectionAndLoadInPlayerLoadWithoutPlaying) {
    LibraryFixture f;
    f.realScanner = true;
    const auto music = f.folder("Music");
    AudioSpec audio;
    audio.seconds = 3;
    audio.outputArgs = "-c:a pcm_s16le -metadata title=One";
    makeAudio(music / "one.wav", audio);
    audio.outputArgs = "-c:a flac -metadata title=Two";
    makeAudio(music / "two.flac", audio);

    auto model = f.makeReadyModel();
    PlayerEngine player(std::make_unique<NullAudioOutput>());
    LibraryTab tab(appContextOf(*model), *model);
    tab.attachPlayer(player);
    ASSERT_NE(tab.playerView(), nullptr);
    model->addFolder(music.string(), SourceKind::source);
    ASSERT_EQ(model->sources().size(), 1u);
    // The scan works on the selected source, so the folder just added has to be selected before
    // scanSelectedSource is called.
    model->setSelectedSourceID(model->sources().front().id);
    model->scanSelectedSource(false);
    ASSERT_TRUE(
        processEventsUntil([&] { return model->scanPhase().kind == ScanPhase::Kind::completed; }, 120));
    ASSERT_EQ(model->tracks().size(), 2u);

    int loads = 0;
    // Connected before the first selection, so no load is missed. The lambda ignores the signal's
    // flag, so a failed load would be counted too.
    QObject::connect(&player, &PlayerEngine::loadFinished, [&](bool) { ++loads; });
    const Track first = model->tracks()[0];
    const Track second = model->tracks()[1];
    model->setSelectedTrackID(first.id);
    ASSERT_TRUE(processEventsUntil([&] { return loads == 1; }));
    ASSERT_TRUE(player.loadedTrack());
    EXPECT_EQ(player.loadedTrack()->id, first.id);
    EXPECT_FALSE(player.isPlaying());

    model->setSelectedTrackID(std::nullopt);
    model->setSelectedTrackID(first.id);
    // The condition is never true, so the events run until the limit is reached. Without this wait
    // the count below would still be 1 simply because a second load had no chance to finish.
    processEventsUntil([] { return false; }, 0.2);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(player.loadedTrack()->id, first.id);

    // The selection stays on the first track here, so a second load can come from this signal
    // alone.
    emit tab.table().loadInPlayerRequested(second);
    ASSERT_TRUE(processEventsUntil([&] { return loads == 2; }));
    EXPECT_EQ(player.loadedTrack()->id, second.id);
    EXPECT_FALSE(player.isPlaying());
}

// A file trashed from the table, or from any other tab, is not played on from its old place.
TEST(PlayerWiring, ATrashedFileLeavesThePlayer) {
    LibraryFixture f;
    f.realScanner = true;
    // Desktop trash lives under XDG_DATA_HOME, so this keeps the trashed file inside the test's
    // own folder and out of the user's trash.
    ScopedEnvironment dataHome("XDG_DATA_HOME", (f.dir.path() / "data").string());
    const auto music = f.folder("Music");
    AudioSpec audio;
    // Thirty seconds, against three in the other tests, keep the end of the audio far away: the
    // stop checked below should come from the trashing.
    audio.seconds = 30;
    audio.outputArgs = "-c:a flac -metadata title=One";
    makeAudio(music / "one.flac", audio);

    auto model = f.makeReadyModel();
    PlayerEngine player(std::make_unique<NullAudioOutput>());
    LibraryTab tab(appContextOf(*model), *model);
    tab.attachPlayer(player);
    model->addFolder(music.string(), SourceKind::source);
    model->setSelectedSourceID(model->sources().front().id);
    model->scanSelectedSource(false);
    ASSERT_TRUE(
        processEventsUntil([&] { return model->scanPhase().kind == ScanPhase::Kind::completed; }, 120));
    ASSERT_EQ(model->tracks().size(), 1u);
    const Track track = model->tracks()[0];
    model->setSelectedTrackID(track.id);
    ASSERT_TRUE(processEventsUntil([&] { return player.loadedTrack().has_value(); }));
    player.play();
    ASSERT_TRUE(player.isPlaying());

    tab.table().performTrash({track.id});
    ASSERT_TRUE(processEventsUntil([&] { return model->tracks().empty(); }));
    EXPECT_FALSE(std::filesystem::exists(music / "one.flac"));
    // Read with no further wait: by the time the track has left the model's list, the player must
    // have let go of it.
    EXPECT_FALSE(player.isPlaying());
    EXPECT_FALSE(player.loadedTrack().has_value());
}

// The loaded track selected again after its file was replaced by a FIFO is not played from the old
// file: the player opens it again and says why it cannot play it, not "No track loaded".
TEST(PlayerWiring, TheLoadedTrackSelectedAgainAfterItsFileBecameAFifoSaysWhy) {
    LibraryFixture f;
    f.realScanner = true;
    const auto music = f.folder("Music");
    AudioSpec audio;
    audio.seconds = 3;
    audio.outputArgs = "-c:a pcm_s16le -metadata title=One";
    makeAudio(music / "one.wav", audio);

    auto model = f.makeReadyModel();
    PlayerEngine player(std::make_unique<NullAudioOutput>());
    LibraryTab tab(appContextOf(*model), *model);
    tab.attachPlayer(player);
    model->addFolder(music.string(), SourceKind::source);
    model->setSelectedSourceID(model->sources().front().id);
    model->scanSelectedSource(false);
    ASSERT_TRUE(
        processEventsUntil([&] { return model->scanPhase().kind == ScanPhase::Kind::completed; }, 120));
    ASSERT_EQ(model->tracks().size(), 1u);
    const Track track = model->tracks()[0];
    int loads = 0;
    QObject::connect(&player, &PlayerEngine::loadFinished, [&](bool) { ++loads; });
    model->setSelectedTrackID(track.id);
    ASSERT_TRUE(processEventsUntil([&] { return loads == 1; }));
    ASSERT_TRUE(player.loadedTrack());

    // Clearing first makes selecting the same id a change again. The first test does the same with
    // an unchanged file and gets no second load; here the changed file has to cause one.
    model->setSelectedTrackID(std::nullopt);
    std::filesystem::remove(music / "one.wav");
    // mkfifo fails on a name that exists, so the file is removed first. Nothing writes to this
    // FIFO, and a plain blocking open for reading would wait for a writer, which is why the load
    // below gets a short limit.
    ASSERT_EQ(::mkfifo((music / "one.wav").c_str(), 0600), 0);
    model->setSelectedTrackID(track.id);
    ASSERT_TRUE(processEventsUntil([&] { return loads == 2; }, 5));
    EXPECT_FALSE(player.loadedTrack().has_value());
    // Playing with nothing loaded must neither start playback nor wipe out the reason for the
    // failed load, which is read next.
    player.play();
    EXPECT_FALSE(player.isPlaying());
    ASSERT_TRUE(player.loadFailure().has_value());
    EXPECT_EQ(player.loadFailure()->reason, "It is a FIFO.");
    // The title names the file, not its title tag "One".
    EXPECT_EQ(tab.playerView()->titleLabel().text(), "Can't play one.wav");
}
