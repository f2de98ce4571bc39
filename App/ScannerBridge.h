#pragma once

#include <memory>
#include <optional>
#include <string>

#include "KestruneCore/Models/AudioCodec.h"

class LibraryViewModel;
class ScanDriver;

// Connects the scan driver to the core's scanner and its container prober.
namespace ScannerBridge {

std::unique_ptr<ScanDriver> makeDriver(LibraryViewModel& library);
std::optional<KestruneCore::ContainerKind> probeContainer(const std::string& path);

} // namespace ScannerBridge
