#pragma once

#include <filesystem>
#include <string>

#include "KestruneSupport/KeyValueStore.h"

namespace KestruneCore {

// Carries the library database and the bookmark file over, once, from the folder an earlier
// sandboxed (Flatpak) installation kept them in: ~/.var/app/<id>/data/<id>/. Files are copied,
// never moved, and never over an existing file.
class LegacySandboxMigration {
public:
    LegacySandboxMigration() = delete;

    static constexpr const char* kDoneKey = "LegacySandboxMigrationV1Complete";

    // Reads HOME and the data folder from the environment. Never fails.
    static void runIfNeeded(const std::string& bundleID, KestruneSupport::KeyValueStore& defaults);

    // The same with explicit folders. The done-flag is set only when everything that had to be
    // copied was copied; a partly copied database is removed again so that the next start retries.
    static void run(const std::filesystem::path& legacyFolder, const std::filesystem::path& currentFolder,
                    KestruneSupport::KeyValueStore& defaults);

    static std::filesystem::path legacyFolder(const std::filesystem::path& home, const std::string& bundleID);
};

} // namespace KestruneCore
