#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace KestruneSupport {

std::string base64Encode(std::span<const std::uint8_t> data);
// Standard alphabet with padding; whitespace is ignored; nullopt for anything malformed.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

} // namespace KestruneSupport
