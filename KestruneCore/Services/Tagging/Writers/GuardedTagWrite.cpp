#include "KestruneCore/Services/Tagging/Writers/GuardedTagWrite.h"

#include <future>

#include <fmt/format.h>

#include "KestruneCore/Models/MusicalKey.h"
#include "KestruneCore/Services/Tagging/TagWriterError.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/ReadOnlyFile.h"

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
    if (w.audio.offset > w.source.size() || w.audio.length > w.source.size() - w.audio.offset)
        throw TagWriterError::fileNotReadable(path, "the audio lies outside the file");
    const std::uint64_t audioEnd = w.audio.offset + w.audio.length;
    const std::uint64_t lengths[] = {w.audio.offset, w.audio.length, w.source.size() - audioEnd};

    // Where the write goes: one changed side that keeps its length is written in place (one region
    // per journal entry); other new bytes make a new file with the audio copied between them.
    enum class Way { prefixInPlace, suffixInPlace, newFile, byCodec };
    Way way = Way::byCodec;
    if (w.newPrefix) {
        const auto sameAsNow = [&](const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
            std::vector<std::uint8_t> now(bytes.size());
            return w.source.readAt(at, now.data(), now.size()) && now == bytes;
        };
        const bool lengthsKept =
            w.newPrefix->size() == w.audio.offset && (!w.newSuffix || w.newSuffix->size() == lengths[2]);
        const bool prefixChanges = !lengthsKept || !sameAsNow(*w.newPrefix, 0);
        const bool suffixChanges = w.newSuffix && (!lengthsKept || !sameAsNow(*w.newSuffix, audioEnd));
        way = lengthsKept && suffixChanges && !prefixChanges ? Way::suffixInPlace
              : lengthsKept && !suffixChanges                ? Way::prefixInPlace
                                                             : Way::newFile;
    }

    // The file's identity and the audio's hash in one read: the hashes of the bytes before the
    // audio, of the audio and of the bytes after it.
    const auto hashSource = [&] {
        try {
            return sha256OfStretches(w.source.fd(), lengths, w.url);
        } catch (const std::exception& e) {
            throw TagWriterError::fileNotReadable(path, e.what());
        }
    };

    // Backs up what the write changes and records the receipt, before the file changes and before
    // a new file takes a name beside it. A write changes no audio: the hash it must leave is the
    // one it found.
    const UUID receiptID = UUID::random();
    TagWriteReceipt receipt;
    std::future<void> backupSynced;
    const auto protect = [&](const StretchHashes& before) {
        try {
            receipt.backupPath = w.backups.snapshot(w.source, receiptID, w.audio, before);
        } catch (const std::exception& e) {
            throw TagWriterError::backupFailure(e.what());
        }
        receipt.id = receiptID;
        receipt.fileURL = w.url;
        receipt.writtenAt = Date::now();
        for (TagField f : w.fields)
            receipt.changedFields.emplace_back(tagFieldName(f));
        receipt.preWriteAudioSHA256 = before[1].sha256;
        receipt.postWriteAudioSHA256 = before[1].sha256;
        if (w.receipts.record)
            w.receipts.record(receipt);
        // The backup reaches storage while the file is written: it must be there before the write
        // counts as done (until then an in-place write is rolled back) and before a new file takes
        // the old one's place, not before the writing starts.
        backupSynced =
            std::async(std::launch::async, [backup = receipt.backupPath] { TagBackupStore::sync(backup); });
    };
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
        if (receipt.backupPath.empty())
            return;
        if (backupSynced.valid())
            backupSynced.wait();
        retract(w, receiptID);
        std::error_code ec;
        std::filesystem::remove(receipt.backupPath, ec);
    };

    // The audio as the format finds it in a new file made here must hash as the source's did, and
    // is checked before the new file takes the old one's place. That needs no second read of the
    // audio: its copy read back every byte it wrote and compared it with the source's, so the new
    // file holds the audio whose hash is known where it was written (a read now would come from
    // the same cache those writes filled). What that cannot catch, new tag bytes that put the audio
    // somewhere else (a tag that misstates its own length), locating the audio in the new file
    // catches: found anywhere else, it is hashed where it is found.
    const auto checkNewFile = [&](const FileReplacement& out, const std::string& audioHash) {
        std::string found;
        try {
            const ReadOnlyFile written(out.contentPath());
            const AudioSpan span = w.locate(written);
            if (span == AudioSpan{w.newPrefix->size(), w.audio.length})
                return;
            found = sha256HexOfDescriptor(written.fd(), span.offset, static_cast<std::int64_t>(span.length),
                                          w.url);
        } catch (const TagWriterError& e) {
            if (e.kind() == TagWriterError::Kind::writeFailure)
                throw;
            throw TagWriterError::writeFailure(path, std::string("post-write check: ") + e.what());
        } catch (const std::exception& e) {
            throw TagWriterError::writeFailure(path, std::string("post-write check: ") + e.what());
        }
        if (found != audioHash)
            throw TagWriterError::audioDataAltered(path, audioHash, found);
    };

    try {
        switch (way) {
        case Way::suffixInPlace:
        case Way::prefixInPlace: {
            const StretchHashes before = hashSource();
            protect(before);
            if (way == Way::suffixInPlace)
                w.backups.journal().writeInPlace(w.url, audioEnd, *w.newSuffix, before, awaitBackup);
            else
                w.backups.journal().writeInPlace(w.url, 0, *w.newPrefix, before, awaitBackup);
            break;
        }
        case Way::byCodec:
            protect(hashSource());
            awaitBackup();
            w.replaceWholeFile();
            break;
        case Way::newFile: {
            FileReplacement out(w.url);
            // The source is hashed while it is copied, one read of it instead of two. Where the new
            // file has a name beside the old one while it is written, a kill would leave that name
            // behind: the receipt then comes first, so the next start finds the folder to clear,
            // and the source is hashed before (and checked again while it is copied).
            std::optional<StretchHashes> hashedFirst;
            if (out.named()) {
                hashedFirst = hashSource();
                protect(*hashedFirst);
            }
            StretchHashes copied{
                {lengths[0],
                 sha256HexOfDescriptor(w.source.fd(), 0, static_cast<std::int64_t>(lengths[0]), w.url)},
                {lengths[1], {}},
                {lengths[2], {}}};
            writeAll(out.fd(), w.newPrefix->data(), w.newPrefix->size(), w.url);
            copied[1].sha256 =
                copyFileRangeHashed(w.source.fd(), w.audio.offset, w.audio.length, out.fd(), w.url);
            if (w.newSuffix) {
                writeAll(out.fd(), w.newSuffix->data(), w.newSuffix->size(), w.url);
                copied[2].sha256 = sha256HexOfDescriptor(w.source.fd(), audioEnd,
                                                         static_cast<std::int64_t>(lengths[2]), w.url);
            } else {
                copied[2].sha256 = copyFileRangeHashed(w.source.fd(), audioEnd, lengths[2], out.fd(), w.url);
            }
            if (hashedFirst && copied != *hashedFirst)
                throw TagWriterError::writeFailure(path, "the file changed while it was being copied");
            checkNewFile(out, copied[1].sha256);
            if (!hashedFirst)
                protect(copied);
            if (w.receipts.placing)
                w.receipts.placing();
            out.place(awaitBackup);
            break;
        }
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

    // A write in place or by the codec is checked from the file as it now lies on disk.
    if (way == Way::newFile)
        return receipt;
    const std::string& audioHash = receipt.preWriteAudioSHA256;
    std::string postHash;
    try {
        postHash = w.postHash();
    } catch (const TagWriterError& e) {
        putBack(w, receipt.backupPath);
        retract(w, receiptID);
        if (e.kind() == TagWriterError::Kind::writeFailure)
            throw;
        throw TagWriterError::writeFailure(path, std::string("post-write check: ") + e.what());
    } catch (const std::exception& e) {
        putBack(w, receipt.backupPath);
        retract(w, receiptID);
        throw TagWriterError::writeFailure(path, std::string("post-write check: ") + e.what());
    }
    if (postHash != audioHash) {
        putBack(w, receipt.backupPath);
        retract(w, receiptID);
        throw TagWriterError::audioDataAltered(path, audioHash, postHash);
    }
    return receipt;
}

} // namespace KestruneCore
