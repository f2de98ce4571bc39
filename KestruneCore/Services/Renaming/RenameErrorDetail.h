#pragma once

#include <exception>
#include <string>

namespace KestruneCore {

// A failed rename for the debug log: the executor's error case with its value, quoted and escaped;
// any other error's own description.
std::string renameErrorDetail(const std::exception& error);

} // namespace KestruneCore
