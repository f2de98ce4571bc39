#include "KestruneCore/Services/Tagging/Writers/GuardedTagWrite.h"

#include <future>

#include <fmt/format.h>

#include "KestruneCore/Models/MusicalKey.h"
#include "KestruneCore/Services/Tagging/TagWriterError.h"
#include "KestruneSupport/FileOps.h"

namespace KestruneCore {

namespace {

// A restore that fails leaves the backup for a later undo; the store logs the failure, and the
// error the caller sees is the one that made the restore necessary.
void putBack(const GuardedTagWrite& w, const std::filesystem::path& backup) {
    try {
        w.backups.restore(backup, w.url, w.locate);
    } catch (const std::exception&) {
    }
}

void retract(const GuardedTagWrite& w, const UUID& id) {
    if (w.receipts.retract)
        w.receipts.retract(id);
}

} // namespace

std::string musicalKeyForTag(const std::filesystem::path& url, const std::string& text) {
    if (auto tag = musicalKeyTagText(text))
        return *tag;
    throw TagWriterError::writeFailure(url.string(), fmt::format("\"{}\" names no musical key", text));
}

TagWriteReceipt performGuardedWrite(const GuardedTagWrite& w) {
    const std::string path = w.url.string();
    if (w.fields.empty())
        throw TagWriterError::writeFailure(path, "no fields to write after policy");

    // The file's identity and the audio's hash in one read: the hashes of the bytes before the
    // audio, of the audio and of the bytes after it.
    StretchHashes before;
    try {
        if (w.audio.offset > w.source.size() || w.audio.length > w.source.size() - w.audio.offset)
            throw FileOpError("the audio lies outside the file", EINVAL, w.url);
        const std::uint64_t lengths[] = {w.audio.offset, w.audio.length,
                                         w.source.size() - w.audio.offset - w.audio.length};
        before = sha256OfStretches(w.source.fd(), lengths, w.url);
    } catch (const std::exception& e) {
        throw TagWriterError::fileNotReadable(path, e.what());
    }
    const UUID receiptID = UUID::random();
    std::filesystem::path backup;
    try {
        backup = w.backups.snapshot(w.source, receiptID, w.audio, before);
    } catch (const std::exception& e) {
        throw TagWriterError::backupFailure(e.what());
    }
    // A write changes no audio: the hash it must leave is the one it found.
    TagWriteReceipt receipt;
    receipt.id = receiptID;
    receipt.fileURL = w.url;
    receipt.writtenAt = Date::now();
    for (TagField f : w.fields)
        receipt.changedFields.emplace_back(tagFieldName(f));
    receipt.backupPath = backup;
    const std::string& audioHash = before[1].sha256;
    receipt.preWriteAudioSHA256 = audioHash;
    receipt.postWriteAudioSHA256 = audioHash;
    if (w.receipts.record)
        w.receipts.record(receipt);

    // The backup reaches storage while the file is written: it must be there before the write
    // counts as done (until then an in-place write is rolled back) and before a new file takes the
    // old one's place, not before the writing starts.
    std::future<void> backupSynced =
        std::async(std::launch::async, [backup] { TagBackupStore::sync(backup); });
    const auto awaitBackup = [&] {
        if (!backupSynced.valid())
            return;
        try {
            backupSynced.get();
        } catch (const std::exception& e) {
            throw TagWriterError::backupFailure(e.what());
        }
    };
    const auto abandon = [&] {
        if (backupSynced.valid())
            backupSynced.wait();
        retract(w, receiptID);
        std::error_code ec;
        std::filesystem::remove(backup, ec);
    };
    try {
        // Working files that killed writers left in this folder go first.
        removeStaleWorkFiles(w.url.parent_path());
        if (w.newPrefix) {
            const std::uint64_t audioEnd = w.audio.offset + w.audio.length;
            const auto sameAsNow = [&](const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
                std::vector<std::uint8_t> now(bytes.size());
                return w.source.readAt(at, now.data(), now.size()) && now == bytes;
            };
            const bool lengthsKept = w.newPrefix->size() == w.audio.offset &&
                                     (!w.newSuffix || w.newSuffix->size() == w.source.size() - audioEnd);
            const bool prefixChanges = !lengthsKept || !sameAsNow(*w.newPrefix, 0);
            const bool suffixChanges = w.newSuffix && (!lengthsKept || !sameAsNow(*w.newSuffix, audioEnd));
            // One region per journal entry: a write that changes both sides is rebuilt instead.
            if (lengthsKept && suffixChanges && !prefixChanges) {
                w.backups.journal().writeInPlace(w.url, audioEnd, *w.newSuffix, before, awaitBackup);
            } else if (lengthsKept && !suffixChanges) {
                w.backups.journal().writeInPlace(w.url, 0, *w.newPrefix, before, awaitBackup);
            } else {
                replaceFile(
                    w.url,
                    [&](int fd) {
                        writeAll(fd, w.newPrefix->data(), w.newPrefix->size(), w.url);
                        if (!w.newSuffix) {
                            copyFileRange(w.source.fd(), w.audio.offset, w.source.size() - w.audio.offset, fd,
                                          w.url);
                            return;
                        }
                        copyFileRange(w.source.fd(), w.audio.offset, w.audio.length, fd, w.url);
                        writeAll(fd, w.newSuffix->data(), w.newSuffix->size(), w.url);
                    },
                    awaitBackup);
            }
        } else {
            awaitBackup();
            w.replaceWholeFile();
        }
        // A write that found every byte already in place waited for nothing.
        awaitBackup();
    } catch (const TagWriterError&) {
        abandon();
        throw;
    } catch (const std::exception& e) {
        // The journal puts back what an in-place write changed; a new file that was never placed
        // changed nothing.
        abandon();
        throw TagWriterError::writeFailure(path, e.what());
    }

    std::string postHash;
    try {
        postHash = w.postHash();
    } catch (const TagWriterError& e) {
        putBack(w, backup);
        retract(w, receiptID);
        if (e.kind() == TagWriterError::Kind::writeFailure)
            throw;
        throw TagWriterError::writeFailure(path, std::string("post-write check: ") + e.what());
    } catch (const std::exception& e) {
        putBack(w, backup);
        retract(w, receiptID);
        throw TagWriterError::writeFailure(path, std::string("post-write check: ") + e.what());
    }
    if (postHash != audioHash) {
        putBack(w, backup);
        retract(w, receiptID);
        throw TagWriterError::audioDataAltered(path, audioHash, postHash);
    }
    return receipt;
}

} // namespace KestruneCore
