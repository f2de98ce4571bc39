/*
 * Gives the player tests a shared application object, an event-loop wait and a player built on a
 * null audio output. Constructing a TestPlayer makes the application first, and its load() relies
 * on waitUntil() to let the engine finish opening a file. silentFile() supplies input for such
 * loads.
 */
#include "tests/App/Player/PlayerTestSupport.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <map>

namespace VelmoraTest {

void ensurePlayerApplication() {
    if (QApplication::instance() != nullptr)
        return;
    // QApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "test_App_Player";
    static char* argv[] = {name, nullptr};
    // Never destroyed: it must outlive every widget and static of the program.
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    // A default-constructed QSettings takes its location from these two names, so tests read and
    // write their own settings.
    QApplication::setOrganizationName(QStringLiteral("org.velmora.tests"));
    QApplication::setApplicationName(QStringLiteral("player-tests"));
}

// The condition is tested before the clock, so one that already holds returns true without
// processing events, even with a limit of 0.
bool waitUntil(const std::function<bool()>& done, double seconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

TestPlayer::TestPlayer() {
    ensurePlayerApplication();
    auto out = std::make_unique<KestruneCore::NullAudioOutput>(44100, false);
    // Taken before the move below, which leaves `out` null.
    output = out.get();
    engine = std::make_unique<PlayerEngine>(std::move(out));
}

bool TestPlayer::load(const std::filesystem::path& file,
                      const std::function<void(KestruneCore::Track&)>& edit) {
    KestruneCore::Track t;
    t.id = KestruneSupport::UUID::random();
    t.fingerprint.absolutePath = file.string();
    if (edit)
        edit(t);
    engine->load(t);
    // Loading also ends when a file cannot be opened, so the track itself must be checked too.
    return waitUntil([&] { return !engine->isLoading(); }) && engine->loadedTrack().has_value();
}

std::filesystem::path silentFile(double seconds) {
    static TempDir dir;
    static std::map<double, std::filesystem::path> made;
    if (auto it = made.find(seconds); it != made.end())
        return it->second;
    AudioSpec audio;
    audio.seconds = seconds;
    audio.channels = 1;
    audio.signal = "anullsrc=r={rate}:cl=mono";
    audio.outputArgs = "-c:a pcm_s16le";
    // std::to_string writes six decimals: 5 becomes "silence-5.000000.wav".
    return made[seconds] = makeAudio(dir / ("silence-" + std::to_string(seconds) + ".wav"), audio);
}

} // namespace VelmoraTest
