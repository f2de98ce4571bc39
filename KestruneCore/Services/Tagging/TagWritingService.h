#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Services/Tagging/TagWriteLogRepository.h"
#include "KestruneCore/Services/Tagging/TagWriter.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/WorkFile.h"

namespace KestruneCore {

// A completed write and whether it can be undone: a receipt that could not go into the log has
// no undo, and the result says why.
struct TagWriteOutcome {
    TagWriteReceipt receipt;
    std::optional<std::string> undoUnavailableReason;

    bool undoAvailable() const { return !undoUnavailableReason; }
};

// The one way the application reads and writes a file's tags: picks the writer by the file's
// lower-cased extension, writes under the caller's policies, records the receipt in the tag write
// log and writes an attempt line and an outcome line to the debug log.
class TagWritingService {
public:
    // A later writer replaces an earlier one under the same extension. Without a log, receipts
    // are not recorded and writes cannot be undone.
    TagWritingService(std::vector<std::shared_ptr<const TagWriter>> writers, TagWriteLogRepository* log,
                      KestruneSupport::DebugLog& debugLog = KestruneSupport::DebugLog::shared());

    // Throws the writer's TagWriterError (unsupportedFormat when no writer takes the extension).
    // Hidden working files that killed writers left in the file's folder go first: through
    // `sweep`, which a job shares between its writes so that it lists each folder once.
    // `placing` is the writer's hook of that name (ReceiptHooks): called at most once, when only
    // flushing and placing the new file are left.
    TagWriteOutcome write(const TagWriteRequest& request, const std::filesystem::path& url,
                          const TagFieldPolicySet& policy, KestruneSupport::WorkFileSweep& sweep,
                          std::function<void()> placing = {}) const;
    // A write that is a job of its own.
    TagWriteOutcome write(const TagWriteRequest& request, const std::filesystem::path& url,
                          const TagFieldPolicySet& policy) const;
    // Throws the writer's TagWriterError; logs nothing.
    ReadTags read(const std::filesystem::path& url) const;
    // The audio payload's hash as the writer for `url`'s format computes it, of the bytes at
    // `contentAt` (the file itself, or a backup of it): the undo's check.
    std::string audioHash(const std::filesystem::path& url, const std::filesystem::path& contentAt) const;
    // Where the audio payload of `content` lies, read as `url`'s format: how a backup finds the
    // audio it is restored around.
    AudioSpan audioSpan(const std::filesystem::path& url, const KestruneSupport::ReadOnlyFile& content) const;

    // "bpm,camelotKey,…,custom:a": the present fields of a request, for the attempt line.
    static std::vector<std::string> fieldNames(const TagWriteRequest& request);

private:
    static std::string extensionOf(const std::filesystem::path& url);
    const TagWriter* writerFor(const std::string& ext) const;
    const TagWriter& requireWriter(const std::filesystem::path& url) const;

    std::map<std::string, std::shared_ptr<const TagWriter>> writersByExtension_;
    TagWriteLogRepository* log_;
    KestruneSupport::DebugLog& debugLog_;
};

} // namespace KestruneCore
