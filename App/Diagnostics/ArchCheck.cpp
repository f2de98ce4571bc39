/*
 * Compares the machine name reported by the kernel with the one fixed at compile time and, if they
 * differ, builds a critical message with a download address. The detect() without arguments
 * gathers the machine name and web domain, then passes them to the other overload.
 */
#include "App/Diagnostics/ArchCheck.h"

#include <sys/utsname.h>

#include <QSettings>

namespace ArchCheck {

std::string machineHardwareName() {
    utsname info{};
    if (uname(&info) != 0)
        return {};
    return info.machine;
}

const char* buildArchitecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

std::optional<Mismatch> detect(const std::string& machine, const std::string& webDomain) {
    // The names must match exactly: on an x86_64 build "x86_64" yields nothing and "aarch64" a
    // mismatch.
    if (machine == buildArchitecture())
        return std::nullopt;
    Mismatch m;
    m.severity = Severity::critical;
    m.title = "Wrong Velmora version for this computer";
    m.body = std::string("This is the ") + buildArchitecture() +
             " build of Velmora for Linux, but this computer reports a " + machine +
             " processor. Please download the " + machine + " build from " + webDomain + " instead.";
    m.downloadURL = "https://" + webDomain + "/download";
    return m;
}

std::optional<Mismatch> detect() {
    // The product's web domain is a setting.
    const std::string domain = QSettings().value("webDomain", "velmora.org").toString().toStdString();
    return detect(machineHardwareName(), domain);
}

} // namespace ArchCheck
