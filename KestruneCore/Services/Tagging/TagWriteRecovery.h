#pragma once

#include "KestruneCore/Services/Tagging/TagWriteLogRepository.h"
#include "KestruneSupport/DebugLog.h"

namespace KestruneCore {

// Removes the hidden working files that killed writes left beside the files of the newest
// receipts (a write records its receipt before it creates its working file, so those folders are
// where one can lie); returns how many. Never throws: what fails is logged.
int removeWorkFilesOfRecentWrites(TagWriteLogRepository& log, KestruneSupport::DebugLog& debugLog);

} // namespace KestruneCore
