/*
 * Gathers a fixed description of this installation: a lasting id, the app and system versions, the
 * architecture and the hardware model. The constructor fills the fields once, from the preferred
 * source first and then from a fallback, so a missing system file leaves a usable value instead of
 * an error. Of these, the id alone is written to disk. The User-Agent is put together from the
 * fields on request.
 */
#include "KestruneCore/Services/Telemetry/InstallIdentity.h"

#include <sys/utsname.h>

#include <cctype>

#include <fmt/format.h>

#include "KestruneSupport/AppIdentity.h"
#include "KestruneSupport/DataFolder.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/UUID.h"
#include "KestruneSupport/Unicode.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

std::optional<std::string> readText(const fs::path& path) {
    if (path.empty())
        return std::nullopt;
    try {
        const auto bytes = KestruneSupport::readFile(path);
        return std::string(bytes.begin(), bytes.end());
    } catch (const KestruneSupport::FileOpError&) {
        return std::nullopt;
    }
}

// Firmware and device-tree values: the bytes before the first NUL, invalid UTF-8 replaced,
// surrounding blanks and the trailing line feed removed.
std::optional<std::string> readModel(const fs::path& path) {
    auto text = readText(path);
    if (!text)
        return std::nullopt;
    // Cut first, so that blanks standing before the NUL are at the end when trimming runs.
    if (auto nul = text->find('\0'); nul != std::string::npos)
        text->resize(nul);
    std::string model = KestruneSupport::trimmed(KestruneSupport::sanitizeUTF8(*text));
    if (model.empty())
        return std::nullopt;
    return model;
}

// One os-release value: unquoted, or in double or single quotes with backslash escapes.
std::string releaseValue(std::string_view raw) {
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        raw = raw.substr(1, raw.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // The character after a backslash is taken as it is: a\"b becomes a"b. A backslash at
            // the very end stays.
            if (raw[i] == '\\' && i + 1 < raw.size())
                ++i;
            out += raw[i];
        }
        return out;
    }
    return std::string(raw);
}

// A stored id with capitals or surrounding blanks is accepted and returned in normal form without
// rewriting the file; unreadable or malformed text is replaced by a new id.
std::string loadOrCreateID(const fs::path& storeURL, std::optional<std::string>& storeError) {
    if (auto text = readText(storeURL); text && KestruneSupport::isValidUTF8(*text)) {
        const std::string candidate = KestruneSupport::lowercased(KestruneSupport::trimmed(*text));
        if (InstallIdentity::isValidUUID(candidate))
            return candidate;
    }
    const std::string id = KestruneSupport::UUID::random().lowercaseString();
    // A failure to store leaves the new id in use for this process and passes the reason out.
    try {
        fs::create_directories(storeURL.parent_path());
        KestruneSupport::writeFileAtomically(storeURL, std::string_view(id), 0600);
    } catch (const std::exception& e) {
        storeError = e.what();
    }
    return id;
}

} // namespace

InstallIdentity::SystemFiles InstallIdentity::SystemFiles::standard() {
    SystemFiles f;
    f.osRelease =
        fs::exists("/etc/os-release") ? fs::path("/etc/os-release") : fs::path("/usr/lib/os-release");
    f.dmiProductName = "/sys/class/dmi/id/product_name";
    f.deviceTreeModel = "/proc/device-tree/model";
    utsname u{};
    if (::uname(&u) == 0)
        f.machine = u.machine;
    return f;
}

InstallIdentity::InstallIdentity(const fs::path& storeURL, std::string appVersion_, const SystemFiles& files)
    : appVersion(std::move(appVersion_)) {
    // In the body, not the initialiser list: storeError is declared after id and would not be
    // constructed yet there.
    id = loadOrCreateID(storeURL, storeError);
    if (appVersion.empty())
        appVersion = "0.0.0";
    if (auto release = readText(files.osRelease))
        osVersion = osVersionFromRelease(*release);
    // Empty when the file could not be read or gives neither NAME nor VERSION_ID; the kernel's
    // name and release then stand in.
    if (osVersion.empty()) {
        utsname u{};
        osVersion = ::uname(&u) == 0 ? fmt::format("{} {}", u.sysname, u.release) : "Linux";
    }
    architecture = files.machine.empty() ? "unknown" : files.machine;
    if (auto model = readModel(files.dmiProductName))
        hardwareModel = *model;
    else if (auto tree = readModel(files.deviceTreeModel))
        hardwareModel = *tree;
    else
        hardwareModel = "unknown";
}

std::string InstallIdentity::userAgent() const {
    return fmt::format("{}/{} ({}; {})", KestruneSupport::kAppDisplayName, appVersion, osVersion,
                       architecture);
}

fs::path InstallIdentity::defaultStoreURL() {
    return KestruneSupport::applicationSupportDirectory() / "install_id";
}

bool InstallIdentity::isValidUUID(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Groups of 8, 4, 4 and 4 digits put the hyphens at 8, 13, 18 and 23, and 12 digits fill
        // 24 to 35. Version and variant digits are not checked.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Keys are compared whole, so VERSION= does not pass for VERSION_ID=, and of a repeated key the
// last line wins. NAME="Debian GNU/Linux" with VERSION_ID="12" gives "Debian GNU/Linux 12".
std::string InstallIdentity::osVersionFromRelease(std::string_view text) {
    std::string name, versionID;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || line.starts_with('#'))
            continue;
        const auto key = line.substr(0, eq);
        if (key == "NAME")
            name = releaseValue(line.substr(eq + 1));
        else if (key == "VERSION_ID")
            versionID = releaseValue(line.substr(eq + 1));
    }
    if (name.empty())
        return versionID;
    return versionID.empty() ? name : name + " " + versionID;
}

} // namespace KestruneCore
