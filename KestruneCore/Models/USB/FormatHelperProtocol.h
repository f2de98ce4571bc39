#pragma once

// What passes between the application and its privileged format helper, and nothing else:
// two requests, each on its own connection, each answered by one JSON reply. Both programs
// build their encoders and decoders from these declarations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KestruneCore/Models/ModelCoding.h"

namespace KestruneCore {

// The helper's name everywhere: its socket and service units, its journal identifier and its
// authorisation action are all formed from it.
inline constexpr const char* kFormatHelperIdentifier = "org.velmora.Velmora.FormatHelper";

// The filesystem of a format request and of a preset: FAT32 or exFAT in one MBR partition.
enum class FilesystemArg { fat32, exfat };

std::string toString(FilesystemArg value);
std::optional<FilesystemArg> filesystemArgFromString(std::string_view raw);
// A text that is no case name fails; the helper refuses such a request rather than guessing.
template <class J> void to_json(J& j, FilesystemArg value);
template <class J> void from_json(const J& j, FilesystemArg& value);

// The read-back check of a freshly written master boot record and boot sector.
struct VerificationResult {
    bool passed = false; // exactly when `failures` is empty
    bool mbrSignatureOK = false;
    std::uint8_t partitionTypeByte = 0;
    std::uint32_t partition1StartLBA = 0;
    bool entries123AreZeroed = false;
    bool bootSectorJumpOK = false;
    std::uint16_t bpbBytesPerSector = 0;   // 0 for exFAT
    std::uint8_t bpbSectorsPerCluster = 0; // 0 for exFAT
    std::string bpbFilesystemMarker;       // "FAT32   " with its blanks; empty for exFAT
    std::string observedVolumeLabel;       // 11 bytes, blanks kept; empty for exFAT
    std::vector<std::string> failures;     // one per failed check, in check order

    bool operator==(const VerificationResult&) const = default;
};

// The reply to a format request.
struct FormatResult {
    bool success = false;
    // The formatting tool's exit status; -1 when the request was refused before it ran, when
    // partitioning failed, or when the tool could not be started.
    std::int32_t exitCode = -1;
    std::string stdoutText; // JSON key "stdout": the tool's output as UTF-8, else empty
    std::string stderrText; // JSON key "stderr"; the launch error's text when it could not start
    std::optional<VerificationResult> verification;
    std::optional<std::string> error; // absent on success
};

// All eleven keys are required.
template <class J> void to_json(J& j, const VerificationResult& value);
template <class J> void from_json(const J& j, VerificationResult& value);
// "verification" and "error" are left out when absent (never null) and may be missing when read.
template <class J> void to_json(J& j, const FormatResult& value);
template <class J> void from_json(const J& j, FormatResult& value);

// Format a whole external disk. clusterSizeBytes 0 or less: the tool chooses.
struct FormatRequest {
    std::string bsdName; // a whole-disk kernel name such as "sdb"
    FilesystemArg filesystem = FilesystemArg::exfat;
    std::string volumeName;
    std::int64_t clusterSizeBytes = 0;

    bool operator==(const FormatRequest&) const = default;
};

// Verify the first sectors of a whole disk against what a format should have written.
struct VerifyRequest {
    std::string bsdName;
    FilesystemArg expectedFilesystem = FilesystemArg::exfat;
    std::string expectedVolumeName;

    bool operator==(const VerifyRequest&) const = default;
};

using HelperRequest = std::variant<FormatRequest, VerifyRequest>;

// Compact JSON with an "op" key ("format" or "verify") and the request's fields under their
// own names. Decoding is strict: an unknown op, a missing or unknown key, a value of the wrong
// type or an unknown filesystem throws DecodingError.
std::string encodeRequest(const HelperRequest& request);
HelperRequest decodeRequest(std::string_view bytes);

// Compact JSON of a reply; texts must be UTF-8 (nlohmann::json throws otherwise, and the helper
// then answers with an empty reply). Decoding throws DecodingError for anything that is not the record,
// an empty reply included: there is no partial result.
std::string encodeFormatResult(const FormatResult& result);
FormatResult decodeFormatResult(std::string_view bytes);
std::string encodeVerificationResult(const VerificationResult& result);
VerificationResult decodeVerificationResult(std::string_view bytes);

} // namespace KestruneCore
