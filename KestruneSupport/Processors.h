#pragma once

namespace KestruneSupport {

// The processors this process may run on: fewer than the machine has when it is pinned to some of
// them (an affinity mask, a container's CPU set). At least 1.
int usableProcessors();

} // namespace KestruneSupport
