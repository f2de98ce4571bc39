#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "KestruneCore/Models/USB/FormatHelperProtocol.h"

namespace VelmoraFormatHelper {

// Judges a freshly written master boot record and the first sector of partition 1: one MBR
// partition of the right type with the other three entries empty, the filesystem's jump
// instruction and boot signature, and for FAT32 the parameter block's marker, cluster size and
// label. Pure: no I/O, never fails; a short block reads as zeros past its end. The blocks may
// be whole logical sectors (4096 bytes on a 4Kn drive): only the first 512 bytes are looked at.
class SectorVerifier {
public:
    static KestruneCore::VerificationResult verify(std::span<const std::uint8_t> mbr,
                                                   std::span<const std::uint8_t> bootSector,
                                                   KestruneCore::FilesystemArg expectedFs,
                                                   std::optional<std::uint8_t> expectedSectorsPerCluster,
                                                   const std::string& expectedLabel);
};

} // namespace VelmoraFormatHelper
