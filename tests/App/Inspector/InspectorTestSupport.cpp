#include "tests/App/Inspector/InspectorTestSupport.h"

#include <QCoreApplication>
#include <QThreadPool>

using namespace KestruneCore;

namespace VelmoraTest {

GermanLocale::GermanLocale() {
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
    DebugLog::Options options;
    options.directory = dir.path() / "logs";
    options.echoToStandardOutput = false;
    log = std::make_unique<DebugLog>(options);
    LibraryViewModel::Environment env;
    env.settings = &settings;
    env.log = log.get();
    env.reveal = [this](const std::string& path) {
        revealed.push_back(path);
        return true;
    };
    model_ = std::make_unique<LibraryViewModel>(std::move(env));
}

Track trackAt(const std::filesystem::path& path) {
    Track t;
    t.id = UUID::random();
    t.fingerprint.absolutePath = path.string();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    t.fingerprint.size = ec ? 0 : static_cast<std::int64_t>(size);
    return t;
}

void settle() {
    QThreadPool::globalInstance()->waitForDone();
    // A finished future reaches its watcher through a posted event, which posts the result.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

} // namespace VelmoraTest
