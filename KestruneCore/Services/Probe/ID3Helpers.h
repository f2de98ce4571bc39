#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace KestruneCore::ID3Helpers {

// Bytes of audio payload: the file size without a leading ID3v2 tag (with its footer), a
// trailing ID3v1 tag and an APE tag before either end. nullopt when the size cannot be read
// or is 0; never negative; never throws. A tag that cannot be read counts as absent.
std::optional<std::int64_t> audioDataSize(const std::filesystem::path& url);

// Size of the ID3v2 tag at the start of `bytes` (header, synchsafe body and footer; the top bit
// of each size byte is dropped), or 0.
std::int64_t id3v2TagSize(const std::uint8_t* bytes, std::size_t count);
// The same for the file at `url`, from its first 10 bytes; nullopt when it has no ID3v2 tag or
// cannot be read.
std::optional<std::int64_t> id3v2Size(const std::filesystem::path& url);

} // namespace KestruneCore::ID3Helpers
