#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace DurudEzovoz {

// Every byte buffer the codec exchanges. Values own their bytes; readers borrow them.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

} // namespace DurudEzovoz
