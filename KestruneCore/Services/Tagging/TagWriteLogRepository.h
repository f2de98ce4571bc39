#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "KestruneCore/Database/DatabasePool.h"
#include "KestruneCore/Support/Date.h"
#include "KestruneCore/Support/UUID.h"

namespace KestruneCore {

// One tag write into an audio file, as the journal keeps it.
struct TagWriteReceipt {
    UUID id;
    std::filesystem::path fileURL;
    Date writtenAt;
    std::vector<std::string> changedFields;
    std::filesystem::path backupPath;
    std::string preWriteAudioSHA256;
    std::string postWriteAudioSHA256;

    bool operator==(const TagWriteReceipt&) const = default;
};

// The journal of tag writes in table tag_write_log of the library database.
class TagWriteLogRepository {
public:
    explicit TagWriteLogRepository(DatabasePool& dbPool) : dbPool_(dbPool) {}

    // Inserts one row in one write; the database's error propagates unchanged.
    void record(const TagWriteReceipt& receipt);

private:
    DatabasePool& dbPool_;
};

} // namespace KestruneCore
