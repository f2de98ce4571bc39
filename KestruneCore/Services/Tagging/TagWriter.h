#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "KestruneCore/Services/Tagging/TagFieldPolicy.h"
#include "KestruneCore/Services/Tagging/TagWriteModel.h"
#include "KestruneCore/Services/Tagging/TagWriterError.h"

namespace KestruneCore {

// A per-format tag writer. Every failure is a TagWriterError. A write backs the whole file up
// before it touches it, replaces the file through a new one, proves by hashing that the audio
// payload is byte for byte the same afterwards, and puts the backup back when anything fails.
// Writers hold no state of their own beyond where backups go, and may serve several files at once.
class TagWriter {
public:
    virtual ~TagWriter() = default;

    // Lower-case extensions without the dot.
    virtual std::set<std::string> supportedExtensions() const = 0;
    // The tags the file holds now; changes nothing.
    virtual ReadTags read(const std::filesystem::path& url) const = 0;
    // Writes the request under the policies, deciding against `existing` (read from the same file
    // by the same writer just before).
    virtual TagWriteReceipt write(const TagWriteRequest& request, const std::filesystem::path& url,
                                  const ReadTags& existing, const TagFieldPolicySet& policy) const = 0;
    // The SHA-256 of the file's audio payload as this writer's integrity check computes it; a file
    // without a payload to hash fails.
    virtual std::string audioHash(const std::filesystem::path& url) const = 0;
};

} // namespace KestruneCore
