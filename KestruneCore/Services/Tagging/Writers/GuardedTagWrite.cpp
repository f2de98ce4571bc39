#include "KestruneCore/Services/Tagging/Writers/GuardedTagWrite.h"

#include <fmt/format.h>

#include "KestruneCore/Models/MusicalKey.h"
#include "KestruneCore/Services/Tagging/TagWriterError.h"
#include "KestruneCore/Services/Tagging/Writers/TagWriteReceiptGuard.h"
#include "KestruneCore/Services/Tagging/Writers/TagWriteWay.h"
#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/ReadOnlyFile.h"

namespace KestruneCore {

namespace {

// The three stretches of the source: the bytes before the audio, the audio, the bytes after it.
struct Stretches {
    std::uint64_t lengths[3];
    std::uint64_t audioEnd() const { return lengths[0] + lengths[1]; }
};

// A check after the write that cannot read what it checks fails the write, saying so.
template <typename Read> auto postWriteCheck(const std::string& path, Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const TagWriterError& e) {
        if (e.kind() == TagWriterError::Kind::writeFailure)
            throw;
        throw TagWriterError::writeFailure(path, std::string("post-write check: ") + e.what());
    } catch (const std::exception& e) {
        throw TagWriterError::writeFailure(path, std::string("post-write check: ") + e.what());
    }
}

TagWriteWay wayFor(const GuardedTagWrite& w, const Stretches& s) {
    const auto lengthOf = [](const std::optional<std::vector<std::uint8_t>>& bytes) {
        return bytes ? std::optional<std::uint64_t>(bytes->size()) : std::nullopt;
    };
    TagWriteLayout layout{.prefixLength = s.lengths[0],
                          .suffixLength = s.lengths[2],
                          .newPrefixLength = lengthOf(w.newPrefix),
                          .newSuffixLength = lengthOf(w.newSuffix)};
    if (keepsLengths(layout)) {
        const auto sameAsNow = [&](const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
            std::vector<std::uint8_t> now(bytes.size());
            return w.source.readAt(at, now.data(), now.size()) && now == bytes;
        };
        layout.prefixUnchanged = sameAsNow(*w.newPrefix, 0);
        layout.suffixUnchanged = w.newSuffix && sameAsNow(*w.newSuffix, s.audioEnd());
    }
    return chooseTagWriteWay(layout);
}

// The file's identity and the audio's hash in one read: the hashes of the three stretches.
KestruneSupport::StretchHashes hashSource(const GuardedTagWrite& w, const Stretches& s) {
    try {
        return KestruneSupport::sha256OfStretches(w.source.fd(), s.lengths, w.url);
    } catch (const std::exception& e) {
        throw TagWriterError::fileNotReadable(w.url.string(), e.what());
    }
}

void writeInPlace(const GuardedTagWrite& w, TagWriteReceiptGuard& guard, const Stretches& s, std::uint64_t at,
                  const std::vector<std::uint8_t>& bytes) {
    const KestruneSupport::StretchHashes before = hashSource(w, s);
    guard.protect(before);
    w.backups.journal().writeInPlace(w.url, at, bytes, before, [&] { guard.awaitBackup(); });
}

void writeByCodec(const GuardedTagWrite& w, TagWriteReceiptGuard& guard, const Stretches& s) {
    guard.protect(hashSource(w, s));
    guard.awaitBackup();
    w.replaceWholeFile();
}

// The audio as the format finds it in a new file made here must hash as the source's did, and is
// checked before the new file takes the old one's place. That needs no second read of the audio:
// its copy read back every byte it wrote and compared it with the source's, so the new file holds
// the audio whose hash is known where it was written (a read now would come from the same cache
// those writes filled). What that cannot catch, new tag bytes that put the audio somewhere else (a
// tag that misstates its own length), locating the audio in the new file catches: found anywhere
// else, it is hashed where it is found.
void checkNewFile(const GuardedTagWrite& w, const KestruneSupport::FileReplacement& out,
                  const std::string& audioHash) {
    const std::string path = w.url.string();
    const std::optional<std::string> found = postWriteCheck(path, [&]() -> std::optional<std::string> {
        const KestruneSupport::ReadOnlyFile written(out.contentPath());
        const AudioSpan span = w.locate(written);
        if (span == AudioSpan{w.newPrefix->size(), w.audio.length})
            return std::nullopt;
        return KestruneSupport::sha256HexOfDescriptor(written.fd(), span.offset,
                                                      static_cast<std::int64_t>(span.length), w.url);
    });
    if (found && *found != audioHash)
        throw TagWriterError::audioDataAltered(path, audioHash, *found);
}

// The source is hashed while it is copied, one read of it instead of two. Where the new file has a
// name beside the old one while it is written, a kill would leave that name behind: the receipt
// then comes first, so the next start finds the folder to clear, and the source is hashed before
// (and checked again while it is copied).
void writeNewFile(const GuardedTagWrite& w, TagWriteReceiptGuard& guard, const Stretches& s) {
    KestruneSupport::FileReplacement out(w.url);
    std::optional<KestruneSupport::StretchHashes> hashedFirst;
    if (out.named()) {
        hashedFirst = hashSource(w, s);
        guard.protect(*hashedFirst);
    }
    const auto& lengths = s.lengths;
    KestruneSupport::StretchHashes copied{
        {lengths[0], KestruneSupport::sha256HexOfDescriptor(w.source.fd(), 0,
                                                            static_cast<std::int64_t>(lengths[0]), w.url)},
        {lengths[1], {}},
        {lengths[2], {}}};
    KestruneSupport::writeAll(out.fd(), w.newPrefix->data(), w.newPrefix->size(), w.url);
    copied[1].sha256 =
        KestruneSupport::copyFileRangeHashed(w.source.fd(), w.audio.offset, w.audio.length, out.fd(), w.url);
    if (w.newSuffix) {
        KestruneSupport::writeAll(out.fd(), w.newSuffix->data(), w.newSuffix->size(), w.url);
        copied[2].sha256 = KestruneSupport::sha256HexOfDescriptor(
            w.source.fd(), s.audioEnd(), static_cast<std::int64_t>(lengths[2]), w.url);
    } else {
        copied[2].sha256 =
            KestruneSupport::copyFileRangeHashed(w.source.fd(), s.audioEnd(), lengths[2], out.fd(), w.url);
    }
    if (hashedFirst && copied != *hashedFirst)
        throw TagWriterError::writeFailure(w.url.string(), "the file changed while it was being copied");
    checkNewFile(w, out, copied[1].sha256);
    if (!hashedFirst)
        guard.protect(copied);
    if (w.receipts.placing)
        w.receipts.placing();
    out.place([&] { guard.awaitBackup(); });
}

// Changes the file the chosen way; every failure is a TagWriterError.
void writeTheWay(TagWriteWay way, const GuardedTagWrite& w, TagWriteReceiptGuard& guard, const Stretches& s) {
    try {
        switch (way) {
        case TagWriteWay::prefixInPlace:
            writeInPlace(w, guard, s, 0, *w.newPrefix);
            break;
        case TagWriteWay::suffixInPlace:
            writeInPlace(w, guard, s, s.audioEnd(), *w.newSuffix);
            break;
        case TagWriteWay::byCodec:
            writeByCodec(w, guard, s);
            break;
        case TagWriteWay::newFile:
            writeNewFile(w, guard, s);
            break;
        }
        // A write that found every byte already in place waited for nothing.
        guard.awaitBackup();
    } catch (const TagWriterError&) {
        throw;
    } catch (const std::exception& e) {
        throw TagWriterError::writeFailure(w.url.string(), e.what());
    }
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
    const Stretches stretches{
        {w.audio.offset, w.audio.length, w.source.size() - w.audio.offset - w.audio.length}};

    const TagWriteWay way = wayFor(w, stretches);
    TagWriteReceiptGuard guard(w);
    writeTheWay(way, w, guard, stretches);
    guard.fileChanged();

    // A new file made here was checked before it took the old one's place; a write in place or by
    // the codec is checked from the file as it now lies on disk.
    if (way != TagWriteWay::newFile) {
        const std::string& audioHash = guard.receipt().preWriteAudioSHA256;
        const std::string postHash = postWriteCheck(path, w.postHash);
        if (postHash != audioHash)
            throw TagWriterError::audioDataAltered(path, audioHash, postHash);
    }
    return guard.keep();
}

} // namespace KestruneCore
