/*
 * Picks the tag writer for a file by its extension and runs reads, hashes and writes through it. A
 * write logs the attempt, finds the writer, prepares the receipt hooks, sweeps the file's folder,
 * reads the current tags and hands them to the same writer along with the request and the
 * policies. It ends with a success line, or with a failure line and the exception. The receipt log
 * may be absent or fail without stopping a write; the outcome then says why there is no undo.
 */
#include "KestruneCore/Services/Tagging/TagWritingService.h"

#include <cxxabi.h>

#include <typeinfo>

#include <fmt/format.h>

#include "KestruneCore/Database/DatabaseValue.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/PathText.h"
#include "KestruneSupport/WorkFile.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

// The type's name without namespaces ("FileOpError", "DatabaseError").
std::string typeName(const std::exception& e) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so it has to be released with free, which
    // accepts the null pointer of a failed call. On failure the raw type name is used.
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : typeid(e).name();
    std::free(demangled);
    const std::string_view view(name);
    const auto colon = view.rfind("::");
    // "KestruneCore::DatabaseError" is cut after its last "::" to "DatabaseError"; a name without
    // one is kept whole.
    return std::string(colon == std::string_view::npos ? view : view.substr(colon + 2));
}

// The six fields of a failure line: type, description, domain, code and user info.
KestruneSupport::DebugLog::Fields failureFields(const fs::path& url, const std::exception& e) {
    std::string description = e.what();
    std::string domain = typeName(e);
    int code = 0;
    // An exception of any other type keeps its own type name as the domain and code 0. For a
    // TagWriterError the description becomes a generic sentence, so a writeFailure reads "...
    // (KestruneCore.TagWriterError error 3.)", and its full text remains available under details.
    if (auto* t = dynamic_cast<const TagWriterError*>(&e)) {
        domain = TagWriterError::domain;
        code = t->code();
        description = fmt::format("The operation could not be completed. ({} error {}.)", domain, code);
    } else if (auto* io = dynamic_cast<const KestruneSupport::FileOpError*>(&e)) {
        domain = "POSIX";
        code = io->errorNumber();
    } else if (auto* db = dynamic_cast<const DatabaseError*>(&e)) {
        domain = "SQLite";
        code = db->code();
    }
    return {{"path", KestruneSupport::storedPathText(url)},
            {"error_type", typeName(e)},
            {"error_description", description},
            {"nserror_domain", domain},
            {"nserror_code", fmt::format("{}", code)},
            {"nserror_userInfo", "{}"},
            {"details", e.what()}};
}

} // namespace

TagWritingService::TagWritingService(std::vector<std::shared_ptr<const TagWriter>> writers,
                                     TagWriteLogRepository* log, KestruneSupport::DebugLog& debugLog)
    : log_(log), debugLog_(debugLog) {
    // When two writers name the same extension, the later one in the list gets it. Keys are stored
    // in lower case to match what extensionOf() returns.
    for (const auto& w : writers)
        for (const auto& ext : w->supportedExtensions())
            writersByExtension_[asciiLowercased(ext)] = w;
}

// Lists what could be written rather than what is present, so a NaN tempo is left out. Custom
// fields follow in key order with a prefix that keeps them apart from the built-in names: a tempo
// and a MOOD field give "bpm" and "custom:MOOD".
std::vector<std::string> TagWritingService::fieldNames(const TagWriteRequest& request) {
    std::vector<std::string> names;
    for (TagField f : kTagFieldsInRequestOrder)
        if (request.proposes(f))
            names.emplace_back(tagFieldName(f));
    for (const auto& [key, value] : request.customFields)
        names.push_back("custom:" + key);
    return names;
}

std::string TagWritingService::extensionOf(const fs::path& url) {
    // The extension includes its dot, hence the substr: "Song.MP3" gives "mp3". A name without an
    // extension gives an empty text, and so does "song." with nothing after the dot.
    const std::string ext = url.extension().string();
    return ext.empty() ? ext : asciiLowercased(ext.substr(1));
}

// Expects the form extensionOf() returns, lower case and without the dot; null means that no
// writer handles it.
const TagWriter* TagWritingService::writerFor(const std::string& ext) const {
    auto it = writersByExtension_.find(ext);
    return it == writersByExtension_.end() ? nullptr : it->second.get();
}

const TagWriter& TagWritingService::requireWriter(const fs::path& url) const {
    const std::string ext = extensionOf(url);
    if (const TagWriter* w = writerFor(ext))
        return *w;
    throw TagWriterError::unsupportedFormat(ext);
}

ReadTags TagWritingService::read(const fs::path& url) const {
    return requireWriter(url).read(url);
}

// The writer is chosen by the name in url, but the bytes hashed are those at contentAt, so content
// stored under another name can be hashed by the right format's rules.
std::string TagWritingService::audioHash(const fs::path& url, const fs::path& contentAt) const {
    return requireWriter(url).audioHash(contentAt);
}

AudioSpan TagWritingService::audioSpan(const fs::path& url,
                                       const KestruneSupport::ReadOnlyFile& content) const {
    return requireWriter(url).audioSpan(content);
}

TagWriteOutcome TagWritingService::write(const TagWriteRequest& request, const fs::path& url,
                                         const TagFieldPolicySet& policy) const {
    // This sweep lasts for one write; the longer overload takes the caller's, which can be passed
    // to several writes.
    KestruneSupport::WorkFileSweep sweep;
    return write(request, url, policy, sweep);
}

TagWriteOutcome TagWritingService::write(const TagWriteRequest& request, const fs::path& givenURL,
                                         const TagFieldPolicySet& policy,
                                         KestruneSupport::WorkFileSweep& sweep,
                                         std::function<void()> placing) const {
    // Receipts name files by absolute location: an undo must find the file from anywhere.
    const fs::path url = fs::absolute(givenURL);
    const std::string ext = extensionOf(url);
    debugLog_.log("tagging.write", "attempt",
                  {{"path", KestruneSupport::storedPathText(url)},
                   {"ext", ext},
                   {"fields_requested", joinedFieldNames(fieldNames(request))}});
    // The attempt is already logged, so an unsupported file leaves an attempt line and a failure
    // line. It is turned away before the folder is swept or the file is read.
    const TagWriter* writer = writerFor(ext);
    if (!writer) {
        TagWriterError error = TagWriterError::unsupportedFormat(ext);
        KestruneSupport::DebugLog::Fields fields = failureFields(url, error);
        debugLog_.log("tagging.write", "failure",
                      {{"path", KestruneSupport::storedPathText(url)},
                       {"error_type", "TagWriterError"},
                       {"error_description", fields["error_description"]},
                       {"reason", "unsupported_extension"}});
        throw error;
    }
    TagWriteOutcome outcome;
    // The receipt goes into the log before the file changes, so that a write killed at any moment
    // leaves a file that is untouched or undoable.
    ReceiptHooks receipts;
    receipts.placing = std::move(placing);
    // Without a log the record and retract hooks stay empty, which ReceiptHooks allows, and the
    // write still goes ahead.
    if (!log_) {
        outcome.undoUnavailableReason = "Tag writes are not being logged, so this one cannot be undone.";
    } else {
        // The hooks capture locals of this call by reference, so a writer must not keep them
        // beyond its write(). A failed insert does not stop the write; it only sets the reason
        // that the caller gets with the outcome.
        receipts.record = [&](const TagWriteReceipt& r) {
            try {
                log_->record(r);
            } catch (const std::exception& e) {
                outcome.undoUnavailableReason =
                    fmt::format("The write could not be logged ({}), so it cannot be undone.", e.what());
                debugLog_.log("tagging.write", "record_failed",
                              {{"path", KestruneSupport::storedPathText(url)},
                               {"receipt_id", r.id.uuidString()},
                               {"error", e.what()}});
            }
        };
        // A failure here is only logged, so that the error which made the writer take its receipt
        // back is the one that reaches the caller.
        receipts.retract = [&](const KestruneSupport::UUID& id) {
            try {
                log_->deleteReceipt(id);
            } catch (const std::exception& e) {
                debugLog_.log("tagging.write", "retract_failed",
                              {{"path", KestruneSupport::storedPathText(url)},
                               {"receipt_id", id.uuidString()},
                               {"error", e.what()}});
            }
        };
    }
    // Needs the absolute path: a bare "song.mp3" would have an empty parent. It runs before this
    // write makes any working file of its own.
    sweep(url.parent_path());
    try {
        // Read immediately before the write and by the same writer, because the policies are
        // decided against these values.
        const ReadTags existing = writer->read(url);
        outcome.receipt = writer->write(request, url, existing, policy, receipts);
    } catch (const std::exception& e) {
        debugLog_.log("tagging.write", "failure", failureFields(url, e));
        // A bare throw passes on the original exception with its concrete type, which callers can
        // still tell apart.
        throw;
    }

    const TagWriteReceipt& r = outcome.receipt;
    // Also logged when the receipt could not be recorded; that case shows in undoUnavailableReason
    // and in its own record_failed line.
    debugLog_.log("tagging.write", "success",
                  {{"path", KestruneSupport::storedPathText(url)},
                   {"receipt_id", r.id.uuidString()},
                   {"changed_fields", joinedFieldNames(r.changedFields)},
                   {"backup_path", KestruneSupport::storedPathText(r.backupPath)},
                   {"pre_audio_sha", r.preWriteAudioSHA256},
                   {"post_audio_sha", r.postWriteAudioSHA256}});
    return outcome;
}

} // namespace KestruneCore
