#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneCore/Services/Tagging/TagWriteModel.h"
#include "KestruneCore/Services/Tagging/TagWriter.h"

namespace KestruneCore {

// What every writer does around its own file change: refuse an empty write, hash the audio and
// what lies around it, back up the bytes outside the audio, record the receipt, change the file,
// check that the audio hashes as before, and put the backup back (and take the receipt back) on
// any failure. A new file made here hashes the source while copying it, and its receipt comes
// before the new file takes the old one's place (before it takes any name, where it would bear
// one while it is written).
struct GuardedTagWrite {
    std::filesystem::path url;
    // The file as it is before the write, open, and where its audio payload lies.
    const KestruneSupport::ReadOnlyFile& source;
    AudioSpan audio;
    // The fields the write changes, in write order; none fails the write before anything happens.
    std::vector<TagField> fields;
    TagBackupStore& backups;
    const ReceiptHooks& receipts;
    // Finds the audio payload of the file's format (for putting the backup back).
    AudioLocator locate;
    // The new bytes in front of the audio payload, for writers that build them themselves, and
    // those after it (none: the old ones stay). When both sides keep their lengths and only one of
    // them changes, that side is written in place through the journal; otherwise a new file gets
    // the new bytes with the audio copied between them.
    std::optional<std::vector<std::uint8_t>> newPrefix;
    std::optional<std::vector<std::uint8_t>> newSuffix;
    // Otherwise: replaces the file with a new one; a failure leaves the file as it was.
    std::function<void()> replaceWholeFile;
    // The audio payload's hash after a write in place or by replaceWholeFile, from the file as it
    // now lies on disk. (A new file made here is checked from its copy and `locate`.)
    std::function<std::string()> postHash;
};

TagWriteReceipt performGuardedWrite(const GuardedTagWrite& write);

// The request's key as key fields hold it ("Em", "F#", "Bbm"); a text that names no key fails the
// write before anything happens.
std::string musicalKeyForTag(const std::filesystem::path& url, const std::string& text);

} // namespace KestruneCore
