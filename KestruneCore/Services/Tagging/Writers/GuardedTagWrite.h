#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneCore/Services/Tagging/TagWriteModel.h"

namespace KestruneCore {

// What every writer does around its own file change: refuse an empty write, take the backup,
// write, hash the audio payload again and compare, and put the backup back on any failure.
struct GuardedTagWrite {
    std::filesystem::path url;
    // The audio payload's hash before the write.
    std::string preHash;
    // The fields the write changes, in write order; none fails the write before anything happens.
    std::vector<TagField> fields;
    TagBackupStore& backups;
    // Changes the file. `replacesWholeFile`: the change never writes into the file, it only puts
    // a new one in its place, so a failing change leaves the file as it was (nothing to put back)
    // and the backup may be the old file itself.
    std::function<void()> writeFile;
    bool replacesWholeFile = false;
    // The audio payload's hash after the write, from the file as it now lies on disk.
    std::function<std::string()> postHash;
};

TagWriteReceipt performGuardedWrite(const GuardedTagWrite& write);

} // namespace KestruneCore
