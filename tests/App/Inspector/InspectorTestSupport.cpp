/*
 * The fixtures replace what the inspector normally takes from the system: number formats, the
 * library model's surroundings, the places where tags are stored, and the timing of background
 * reads. InspectorLibrary wires a model to settings, log and reveal hook that it owns itself, and
 * tagEnvironmentOptions points the tag writer's paths into a sandbox. A test that changes the
 * selection calls settle before it checks that something did not happen.
 */
#include "tests/App/Inspector/InspectorTestSupport.h"

#include <QCoreApplication>
#include <QThreadPool>

#include "App/Shared/OffThread.h"

using namespace KestruneCore;

namespace VelmoraTest {

GermanLocale::GermanLocale() {
    // The returned text belongs to the C library and may be overwritten by the next setlocale
    // call, so it is copied before the locale changes.
    const char* current = std::setlocale(LC_ALL, nullptr);
    previous_ = current ? current : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    previousQt_ = QLocale();
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
}

GermanLocale::~GermanLocale() {
    std::setlocale(LC_ALL, previous_.c_str());
    QLocale::setDefault(previousQt_);
}

InspectorLibrary::InspectorLibrary() {
    ensureQtApplication();
    KestruneSupport::DebugLog::Options options;
    options.directory = dir.path() / "logs";
    options.echoToStandardOutput = false;
    log = std::make_unique<KestruneSupport::DebugLog>(options);
    LibraryViewModel::Environment env;
    // The model gets plain pointers to members of this object, and the reveal hook captures this.
    // The model is declared last in the class and so is destroyed before them.
    env.settings = &settings;
    env.log = log.get();
    env.loadCatalog = &InspectorLibrary::catalog;
    env.reveal = [this](const std::string& path) {
        revealed.push_back(path);
        return true;
    };
    model_ = std::make_unique<LibraryViewModel>(std::move(env));
}

DeviceProfileCatalog InspectorLibrary::catalog() {
    // The ids, the display names and the order in the list all disagree, so a test can tell which
    // of them a text was sorted by. The lower-case "beta" also shows whether case counts.
    const auto mp3Only = [](std::string id, std::string name) {
        DeviceProfile p;
        p.id = std::move(id);
        p.displayName = std::move(name);
        p.sampleRates = {44100};
        p.bitDepths = {16};
        p.codecs = {AudioCodec::mp3};
        return p;
    };
    return DeviceProfileCatalog(
        {mp3Only("zeta", "Zeta"), mp3Only("alpha", "Alpha"), mp3Only("lower", "beta")});
}

TagWritingEnvironment::Options tagEnvironmentOptions(TaggingSandbox& sandbox) {
    auto o = TagWritingEnvironment::Options::standard();
    // These functions run later and hold the sandbox by reference, so it must outlive the
    // environment built from the options.
    o.databaseURL = [&sandbox] { return sandbox / "library.sqlite"; };
    o.backupRoot = [&sandbox] { return sandbox / "TagBackups"; };
    o.fallbackFolder = [&sandbox] {
        std::filesystem::create_directories(sandbox / "private");
        return sandbox / "private";
    };
    o.debugLog = &sandbox.log();
    return o;
}

Track trackAt(const std::filesystem::path& path) {
    Track t;
    t.id = KestruneSupport::UUID::random();
    t.fingerprint.absolutePath = path.string();
    // The error code keeps a missing file from throwing; its size becomes 0, which lets tests
    // describe files that do not exist.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    t.fingerprint.size = ec ? 0 : static_cast<std::int64_t>(size);
    return t;
}

void settle() {
    // Blocks until the pool is idle, so it cannot be used while a read may hang. Work that the
    // events below start anew is not waited for.
    offThreadPool().waitForDone();
    // A finished future reaches its watcher through a posted event, which posts the result.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

} // namespace VelmoraTest
