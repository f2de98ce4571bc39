#include "App/ScannerBridge.h"

#include "App/LibraryViewModel.h"
#include "App/ScanDriver.h"

namespace ScannerBridge {

// The scanner is not part of the core yet: until it is, a scan ends at once as cancelled and
// the container of a file is reported as unknown (which never counts as a mismatch).
std::unique_ptr<ScanDriver> makeDriver(LibraryViewModel& library) {
    return std::make_unique<ScanDriver>(library, ScanDriver::StartScanner{});
}

std::optional<KestruneCore::ContainerKind> probeContainer(const std::string&) {
    return std::nullopt;
}

} // namespace ScannerBridge
