#pragma once

#include "KestruneCore/Models/AudioCodec.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace KestruneCore::ContainerProber {

// The container a file's first bytes reveal, whatever its extension claims.
struct ProbedContainer {
    ContainerKind kind = ContainerKind::unknown;
    bool operator==(const ProbedContainer&) const = default;
};

// Classifies the first 12 bytes by their magic numbers; fewer than 12 bytes are `unknown`.
// Raw ADTS AAC (sync with layer bits 00, e.g. FF F1 / FF F9) is not MPEG audio: `unknown`.
ProbedContainer probe(std::span<const std::uint8_t> headerBytes);

// Reads the start of the file and classifies it; `unknown` when it cannot be read. An ID3v2
// tag in front of raw ADTS audio does not make the file MP3. Never throws.
ProbedContainer probe(const std::filesystem::path& url);

// True for an ADTS frame header (12-bit sync, layer 00) at `bytes`.
bool isADTSHeader(std::span<const std::uint8_t> bytes);

} // namespace KestruneCore::ContainerProber
