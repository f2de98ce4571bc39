#pragma once

#include <optional>
#include <string>

// Compares the machine's processor with the one this build is for, at every launch.
namespace ArchCheck {

enum class Severity { suggestion, critical };

struct Mismatch {
    Severity severity = Severity::critical;
    std::string title;
    std::string body;
    std::string downloadURL;
};

// The uname machine field ("x86_64", "aarch64").
std::string machineHardwareName();
// The machine name this build accepts.
const char* buildArchitecture();
std::optional<Mismatch> detect(const std::string& machineName, const std::string& webDomain);
std::optional<Mismatch> detect();

} // namespace ArchCheck
