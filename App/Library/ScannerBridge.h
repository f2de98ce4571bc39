#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "App/Library/ScanDriver.h"
#include "KestruneCore/Models/AudioCodec.h"

class LibraryViewModel;

// Connects the scan driver to the core's scanner and its container prober.
namespace ScannerBridge {

// A driver whose scans run the core's scanner, logging into `logsDirectory` (the user's data
// folder when empty).
std::unique_ptr<ScanDriver> makeDriver(LibraryViewModel& library,
                                       const std::filesystem::path& logsDirectory = {});
std::optional<KestruneCore::ContainerKind> probeContainer(const std::string& path);

} // namespace ScannerBridge
