/*
 * Compares two raw sectors with what a finished format should have left on the disk. verify stores
 * the values it reads in the result and adds a line to the failure list for each mismatch instead
 * of stopping at the first, so one run reports them together. The verdict comes last and is simply
 * whether that list is empty.
 */
#include "VelmoraFormatHelper/SectorVerifier.h"

#include <array>

#include <fmt/format.h>

namespace VelmoraFormatHelper {

using KestruneCore::FilesystemArg;
using KestruneCore::VerificationResult;

namespace {

using Bytes = std::span<const std::uint8_t>;

// Zero past the end makes a missing partition entry look unused, yet a missing type byte still
// fails, as 0 is no accepted type.
std::uint8_t byteAt(Bytes block, std::size_t offset) {
    return offset < block.size() ? block[offset] : 0;
}

bool hasBootSignature(Bytes block) {
    return block.size() >= 512 && block[510] == 0x55 && block[511] == 0xAA;
}

// Bytes [from, from + count) as ASCII; any byte of 0x80 or above empties the whole text.
std::string asciiField(Bytes block, std::size_t from, std::size_t count) {
    // There is no bounds check here: the caller must make sure that from + count lies within the
    // block.
    std::string text;
    for (std::size_t i = from; i < from + count; ++i) {
        if (block[i] >= 0x80)
            return {};
        text += static_cast<char>(block[i]);
    }
    return text;
}

// A FAT label fills 11 bytes: "MUSIC" gets six spaces, a longer name is cut. Case is left alone,
// so it has to match the disk.
std::string paddedLabel(const std::string& label) {
    std::string expected = label.substr(0, 11);
    expected.resize(11, ' ');
    return expected;
}

} // namespace

VerificationResult SectorVerifier::verify(Bytes mbr, Bytes bootSector, FilesystemArg expectedFs,
                                          std::optional<std::uint8_t> expectedSectorsPerCluster,
                                          const std::string& expectedLabel) {
    VerificationResult r;
    const bool fat32 = expectedFs == FilesystemArg::fat32;

    r.mbrSignatureOK = hasBootSignature(mbr);
    if (!r.mbrSignatureOK)
        r.failures.push_back("MBR signature missing at offset 510");

    // The partition table starts at byte 446 with 16 bytes per entry, and the type is byte 4 of an
    // entry: 446 + 4 = 450.
    r.partitionTypeByte = byteAt(mbr, 450);
    const bool typeOK =
        fat32 ? (r.partitionTypeByte == 0x0B || r.partitionTypeByte == 0x0C) : r.partitionTypeByte == 0x07;
    if (!typeOK)
        r.failures.push_back(fmt::format("Partition entry 0 type byte 0x{:x} not valid for {}",
                                         r.partitionTypeByte, KestruneCore::toString(expectedFs)));

    // Little-endian: the bytes 00 08 00 00 give sector 2048. The value is reported but not judged.
    if (mbr.size() >= 458)
        r.partition1StartLBA = std::uint32_t{mbr[454]} | (std::uint32_t{mbr[455]} << 8) |
                               (std::uint32_t{mbr[456]} << 16) | (std::uint32_t{mbr[457]} << 24);

    // These are the type bytes of the next three entries, 450 plus 16, 32 and 48. Type 0 marks an
    // unused entry, so the other bytes are not looked at.
    r.entries123AreZeroed = byteAt(mbr, 466) == 0 && byteAt(mbr, 482) == 0 && byteAt(mbr, 498) == 0;
    if (!r.entries123AreZeroed)
        r.failures.push_back("MBR entries 1-3 not zeroed (possible hybrid MBR or leftover partitions)");

    const std::array<std::uint8_t, 3> jump =
        fat32 ? std::array<std::uint8_t, 3>{0xEB, 0x58, 0x90} : std::array<std::uint8_t, 3>{0xEB, 0x76, 0x90};
    r.bootSectorJumpOK = bootSector.size() >= 3 && bootSector[0] == jump[0] && bootSector[1] == jump[1] &&
                         bootSector[2] == jump[2];
    if (!r.bootSectorJumpOK)
        r.failures.push_back("Boot-sector jump instruction mismatch");

    // The last field read ends at 82 + 8 = 90. A shorter block skips these checks but cannot pass,
    // since the signature test below needs 512 bytes.
    if (fat32 && bootSector.size() >= 90) {
        r.bpbBytesPerSector = static_cast<std::uint16_t>(bootSector[11] | (bootSector[12] << 8));
        r.bpbSectorsPerCluster = bootSector[13];
        r.bpbFilesystemMarker = asciiField(bootSector, 82, 8);
        if (r.bpbFilesystemMarker != "FAT32   ")
            r.failures.push_back(
                fmt::format("BPB filesystem marker '{}' is not 'FAT32   '", r.bpbFilesystemMarker));
        r.observedVolumeLabel = asciiField(bootSector, 71, 11);
        // Without a requested cluster size, the one found is only reported.
        if (expectedSectorsPerCluster && *expectedSectorsPerCluster != r.bpbSectorsPerCluster)
            r.failures.push_back(fmt::format("Sectors-per-cluster {} != requested {}", r.bpbSectorsPerCluster,
                                             *expectedSectorsPerCluster));
        const std::string label = paddedLabel(expectedLabel);
        if (r.observedVolumeLabel != label)
            r.failures.push_back(
                fmt::format("Volume label '{}' != expected '{}'", r.observedVolumeLabel, label));
    }

    if (!hasBootSignature(bootSector))
        r.failures.push_back("Boot sector signature missing at offset 510");

    r.passed = r.failures.empty();
    return r;
}

} // namespace VelmoraFormatHelper
