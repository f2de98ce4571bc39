#pragma once

#include <string>

namespace KestruneSupport {

// What a failed file operation means to the person who asked for it, in a few lower-case words that
// follow a colon ("Could not save the folder list: the disk is full"). The system's own message, with
// its path and error name, belongs in the debug log.
std::string fileErrorSummary(int errorNumber);

} // namespace KestruneSupport
