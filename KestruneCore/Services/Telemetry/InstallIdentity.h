#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace KestruneCore {

// The fixed description of this installation as the web service sees it, and the User-Agent
// of every web request. Built once per process; an immutable value afterwards.
struct InstallIdentity {
    // Where the system describes itself; tests point these at files of their own.
    struct SystemFiles {
        std::filesystem::path osRelease;       // os-release: NAME and VERSION_ID
        std::filesystem::path dmiProductName;  // the firmware's product name
        std::filesystem::path deviceTreeModel; // boards without firmware tables
        std::string machine;                   // uname's machine, "x86_64"

        static SystemFiles standard();
    };

    std::string id; // lower-case 36-character UUID, kept in the install-id file
    std::string appVersion;
    std::string osVersion;     // "Debian GNU/Linux 12"
    std::string architecture;  // "x86_64"
    std::string hardwareModel; // never sent; written to the debug log at start-up
    // Why a new id could not be kept (the next launch will make another); none when it was.
    std::optional<std::string> storeError;

    // Reads the id from `storeURL`, or makes a new one and writes it there atomically. Never fails.
    InstallIdentity(const std::filesystem::path& storeURL, std::string appVersion,
                    const SystemFiles& files = SystemFiles::standard());

    // "Velmora/0.1.0 (Debian GNU/Linux 12; x86_64)"
    std::string userAgent() const;

    // <data folder>/install_id, its folder created; throws when the folder cannot be made.
    static std::filesystem::path defaultStoreURL();
    // 8-4-4-4-12 hexadecimal digits in either case, nothing else.
    static bool isValidUUID(std::string_view text);
    // "<NAME> <VERSION_ID>" of an os-release text (either may be missing).
    static std::string osVersionFromRelease(std::string_view osReleaseText);
};

} // namespace KestruneCore
