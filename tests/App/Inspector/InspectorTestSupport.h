#pragma once

#include <clocale>
#include <filesystem>
#include <memory>
#include <string>

#include <QLocale>

#include "App/Library/LibraryViewModel.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/KeyValueStore.h"
#include "tests/App/AppTestSupport.h"
#include "App/Tagging/TagWritingEnvironment.h"
#include "tests/support/TaggingTestSupport.h"
#include "tests/support/TempDir.h"

namespace VelmoraTest {

// German number formats in both the C library and Qt for the life of the object: every text the
// inspector shows must still use a point.
class GermanLocale {
public:
    GermanLocale();
    ~GermanLocale();
    GermanLocale(const GermanLocale&) = delete;
    GermanLocale& operator=(const GermanLocale&) = delete;

private:
    std::string previous_;
    QLocale previousQt_;
};

// A library model with no database, scanner or folders: the test sets its tracks and selection.
class InspectorLibrary {
public:
    InspectorLibrary();
    LibraryViewModel& model() { return *model_; }
    TempDir dir;
    KestruneSupport::InMemoryKeyValueStore settings;
    std::unique_ptr<KestruneSupport::DebugLog> log;
    std::vector<std::string> revealed;
    // The catalogue: "zeta" (Zeta), "alpha" (Alpha) and "lower" (beta), all MP3 only.
    static KestruneCore::DeviceProfileCatalog catalog();

private:
    std::unique_ptr<LibraryViewModel> model_;
};

// The program's tag-writing environment with everything in the sandbox.
TagWritingEnvironment::Options tagEnvironmentOptions(TaggingSandbox& sandbox);

// A track of the file at `path` with a fresh id.
KestruneCore::Track trackAt(const std::filesystem::path& path);
// Waits until the shared pool has run every background read and write and their results have
// been handed to the widgets.
void settle();

} // namespace VelmoraTest
