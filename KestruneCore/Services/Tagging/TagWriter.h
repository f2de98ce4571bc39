#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneCore/Services/Tagging/TagFieldPolicy.h"
#include "KestruneCore/Services/Tagging/TagWriteModel.h"
#include "KestruneCore/Services/Tagging/TagWriterError.h"

namespace KestruneCore {

// Where a write records its receipt before it changes the file, so that a write killed at any
// moment leaves a file that is untouched or undoable, and takes it back when the write fails.
// Either may be empty (nothing is recorded); each reports its own failures, never throws.
// `placing`, when given, is called at most once, never throws, and only by a write that makes a
// new file: once that file is complete and checked and its receipt recorded, when all that is
// left is flushing it to storage and putting it in the old one's place. A job that writes many
// files starts the next one's copy then, so that the disk and the processor work at once.
struct ReceiptHooks {
    std::function<void(const TagWriteReceipt&)> record;
    std::function<void(const KestruneSupport::UUID&)> retract;
    std::function<void()> placing;
};

// A per-format tag writer. Every failure is a TagWriterError. A write backs up what it changes
// (the bytes outside the audio payload) before it touches the file; a new tag that fits the old
// one's room is written in place through the journal, a larger one into a new file that replaces
// the old; the audio payload is proved by hashing to be byte for byte the same afterwards, and the
// backup is put back when anything fails. Writers hold no state of their own beyond where backups
// go, and may serve several files at once.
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
                                  const ReadTags& existing, const TagFieldPolicySet& policy,
                                  const ReceiptHooks& receipts = {}) const = 0;
    // The SHA-256 of the file's audio payload as this writer's integrity check computes it; a file
    // without a payload to hash fails.
    virtual std::string audioHash(const std::filesystem::path& url) const = 0;
    // Where the audio payload of an open file of this format lies; fails as audioHash does.
    virtual AudioSpan audioSpan(const KestruneSupport::ReadOnlyFile& file) const = 0;
};

} // namespace KestruneCore
