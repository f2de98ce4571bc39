/*
 * Saves the bytes around a file's audio before a tag write and rebuilds the old file from them
 * later. A snapshot writes a header and the two stretches outside the audio into a .bak file named
 * after the receipt; a restore parses it, takes the audio from the present destination and
 * compares hashes while the new file is being made. A backup without the magic is copied back
 * whole. Locators, kept per extension under a mutex, tell where the audio lies, and cleanup trims
 * the folder by age and then by total size.
 */
#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneSupport/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <vector>

#include "KestruneSupport/DataFolder.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/WorkFile.h"
#include "KestruneSupport/FileMoves.h"
#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/Json.h"
#include "KestruneSupport/UniqueFd.h"
#include "KestruneSupport/PathText.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

struct BackupEntry {
    fs::path path;
    // Empty when the time could not be read.
    std::optional<fs::file_time_type> modified;
};

std::vector<BackupEntry> bakEntries(const fs::path& root) {
    std::vector<BackupEntry> out;
    for (const auto& entry : fs::directory_iterator(root)) {
        const fs::path& p = entry.path();
        // Skips hidden names and whatever is not a .bak, which leaves the Journal folder in the
        // same root alone.
        if (p.filename().string().starts_with(".") || p.extension() != ".bak")
            continue;
        std::error_code ec;
        auto t = entry.last_write_time(ec);
        out.push_back({p, ec ? std::nullopt : std::optional(t)});
    }
    return out;
}

// These 21 bytes, newline included, tell a backup with a header from a whole copy. With another
// text here, existing backups would no longer be recognised and would be restored as if they were
// the file itself.
constexpr std::string_view kBackupMagic = "velmora tag backup 1\n";

// The backup's first bytes: the magic, then one JSON line with the lengths of the bytes before the
// audio, of the audio and of the bytes after it, and the SHA-256 of each of the three. Backups of
// earlier versions hold the whole file's SHA-256 instead.
struct BackupHeader {
    std::uint64_t prefix = 0, audio = 0, suffix = 0;
    std::string prefixSHA256, audioSHA256, suffixSHA256;
    // Filled only by parse. While it is empty, restore checks the three separate hashes instead.
    std::string fileSHA256;
    std::size_t size = 0; // of the header itself, when parsed

    std::vector<std::uint8_t> serialise() const {
        KestruneSupport::OrderedJson j;
        j["prefix"] = prefix;
        j["audio"] = audio;
        j["suffix"] = suffix;
        j["prefix_sha256"] = prefixSHA256;
        j["audio_sha256"] = audioSHA256;
        j["suffix_sha256"] = suffixSHA256;
        // The JSON is dumped on one line, so the first newline after the magic marks its end;
        // parse relies on that.
        const std::string text = std::string(kBackupMagic) + j.dump() + "\n";
        return {text.begin(), text.end()};
    }

    // No magic gives an empty result, meaning a whole copy; a magic followed by anything unusable
    // throws DamagedBackupError. Callers must keep the two apart, since a damaged backup must not
    // be copied over the file.
    static std::optional<BackupHeader> parse(const std::vector<std::uint8_t>& bytes) {
        if (bytes.size() < kBackupMagic.size() ||
            std::memcmp(bytes.data(), kBackupMagic.data(), kBackupMagic.size()) != 0)
            return std::nullopt;
        const auto* begin = bytes.data() + kBackupMagic.size();
        const auto* newline =
            static_cast<const std::uint8_t*>(std::memchr(begin, '\n', bytes.size() - kBackupMagic.size()));
        if (!newline)
            throw DamagedBackupError("The backup is damaged", EINVAL, {});
        BackupHeader h;
        // Text that is not JSON, a missing key or a value of the wrong type all end in the catch
        // below as a damaged backup.
        try {
            const KestruneSupport::Json j = KestruneSupport::Json::parse(begin, newline);
            h.prefix = j.at("prefix").get<std::uint64_t>();
            h.audio = j.at("audio").get<std::uint64_t>();
            h.suffix = j.at("suffix").get<std::uint64_t>();
            if (j.contains("file_sha256")) {
                h.fileSHA256 = j.at("file_sha256").get<std::string>();
            } else {
                h.prefixSHA256 = j.at("prefix_sha256").get<std::string>();
                h.audioSHA256 = j.at("audio_sha256").get<std::string>();
                h.suffixSHA256 = j.at("suffix_sha256").get<std::string>();
            }
        } catch (const std::exception&) {
            throw DamagedBackupError("The backup is damaged", EINVAL, {});
        }
        // Counts the magic, the JSON and its newline: 21 bytes of magic and a line of 300 with its
        // newline give 321, the place where the prefix starts.
        h.size = static_cast<std::size_t>(newline + 1 - bytes.data());
        // The audio is left out of the sum because the backup does not hold it. A 321-byte header
        // with a prefix of 1000 and a suffix of 128 needs exactly 1449 bytes; a shorter or longer
        // backup is refused.
        if (bytes.size() - h.size != h.prefix + h.suffix)
            throw DamagedBackupError("The backup is damaged", EINVAL, {});
        return h;
    }
};

// Changes only A to Z, whatever the locale; other bytes, such as those of UTF-8 letters, pass
// through.
std::string asciiLowercasedExtension(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::uintmax_t sizeOrZero(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

} // namespace

fs::path TagBackupStore::defaultRoot(const std::string& bundleID) {
    fs::path root = KestruneSupport::applicationSupportDirectory(bundleID) / "TagBackups";
    // Done at each call, so a folder that already exists is also given mode 0700.
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    return root;
}

// The journal's path is built from rootDir_, so rootDir_ must stay declared before journal_ in the
// class.
TagBackupStore::TagBackupStore(fs::path rootDir, KestruneSupport::DebugLog& log)
    : rootDir_(std::move(rootDir)), log_(log), journal_(rootDir_ / "Journal", log) {
    std::error_code ec;
    fs::create_directories(rootDir_, ec);
}

fs::path TagBackupStore::backupURL(const KestruneSupport::UUID& receiptID) const {
    return rootDir_ / (receiptID.uuidString() + ".bak");
}

fs::path TagBackupStore::snapshot(const KestruneSupport::ReadOnlyFile& source,
                                  const KestruneSupport::UUID& receiptID, AudioSpan audio,
                                  const KestruneSupport::StretchHashes& identity) {
    const fs::path dest = backupURL(receiptID);
    KestruneSupport::DebugLog::Fields fields{{"dest", KestruneSupport::storedPathText(dest)},
                                             {"receipt_id", receiptID.uuidString()}};
    try {
        // The first test keeps the subtraction from wrapping, and subtracting instead of adding
        // offset and length keeps a huge length from overflowing past the check.
        if (audio.offset > source.size() || audio.length > source.size() - audio.offset)
            throw KestruneSupport::FileOpError("The audio lies outside the file", EINVAL, dest);
        // In a file of 10000 bytes with 8872 of audio at 1000, the suffix starts at 9872 and is
        // 128 long, so 1128 bytes follow the header.
        const std::uint64_t suffixAt = audio.offset + audio.length;
        // Only the lengths are compared, which catches hashes taken over a different split; the
        // hashes themselves are trusted to the caller and not computed again.
        if (identity.size() != 3 || identity[0].length != audio.offset ||
            identity[1].length != audio.length || identity[2].length != source.size() - suffixAt)
            throw KestruneSupport::FileOpError(
                "The file's hashes are not of its audio and what lies around it", EINVAL, dest);
        BackupHeader header;
        header.prefix = audio.offset;
        header.audio = audio.length;
        header.suffix = source.size() - suffixAt;
        header.prefixSHA256 = identity[0].sha256;
        header.audioSHA256 = identity[1].sha256;
        header.suffixSHA256 = identity[2].sha256;
        std::vector<std::uint8_t> bytes = header.serialise();
        const std::size_t headerSize = bytes.size();
        // One buffer takes the header, the prefix and the suffix back to back, the layout that
        // restore reads.
        bytes.resize(headerSize + header.prefix + header.suffix);
        if (!source.readAt(0, bytes.data() + headerSize, header.prefix) ||
            !source.readAt(suffixAt, bytes.data() + headerSize + header.prefix, header.suffix))
            throw KestruneSupport::FileOpError("The file ended early", EIO, dest);
        // Comes after the checks and reads, so that a failure in them leaves an earlier backup of
        // the receipt in place. symlink_status does not follow links, so a dangling link is found
        // too, and the link itself is removed, not its target.
        if (fs::exists(fs::symlink_status(dest)))
            fs::remove(dest);
        // O_EXCL makes the open fail if the name has appeared again since the removal, so nothing
        // already there is written into. The mode keeps the backup private to the user.
        KestruneSupport::UniqueFd out(
            ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0)
            throw KestruneSupport::FileOpError(
                fmt::format("Cannot create \"{}\": {}", dest.string(), std::strerror(errno)), errno, dest);
        KestruneSupport::writeAll(out.get(), bytes.data(), bytes.size(), dest);
        fields["bytes"] = fmt::format("{}", bytes.size());
    } catch (const std::exception& e) {
        fields["error"] = e.what();
        log_.log("tagging.backup", "snapshot_failed", fields);
        throw;
    }
    log_.log("tagging.backup", "snapshot", fields);
    return dest;
}

void TagBackupStore::sync(const fs::path& backup) {
    // fdatasync works on the file, not on one descriptor, so a new read-only one is enough to
    // flush what snapshot wrote through its own.
    KestruneSupport::UniqueFd fd(::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fdatasync(fd.get()) != 0)
        throw KestruneSupport::FileOpError(
            fmt::format("Cannot write \"{}\": {}", backup.string(), std::strerror(errno)), errno, backup);
}

bool TagBackupStore::holdsWholeFile(const fs::path& backup) {
    std::array<std::uint8_t, kBackupMagic.size()> head{};
    try {
        const KestruneSupport::ReadOnlyFile file(backup, /*followSymlinks=*/false);
        // A file too short for the magic counts as a whole copy, as it does in parse. One that
        // cannot be opened gives false.
        return !file.readAt(0, head.data(), head.size()) ||
               std::memcmp(head.data(), kBackupMagic.data(), head.size()) != 0;
    } catch (const std::exception&) {
        return false;
    }
}

void TagBackupStore::addAudioLocator(const std::string& extension, AudioLocator locate) {
    std::lock_guard lock(locatorsMutex_);
    // A later locator for the same extension replaces the earlier one.
    locators_[extension] = std::move(locate);
}

void TagBackupStore::restore(const fs::path& backup, const fs::path& destination) {
    std::string ext = destination.extension().string();
    // "Song.FLAC" has the extension ".FLAC" and is looked up as "flac"; a name without an
    // extension is looked up as an empty key.
    ext = ext.empty() ? ext : asciiLowercasedExtension(ext.substr(1));
    AudioLocator locate;
    {
        // The locator is copied under the lock and called outside it, so reading the file does not
        // hold up other threads.
        std::lock_guard lock(locatorsMutex_);
        if (auto it = locators_.find(ext); it != locators_.end())
            locate = it->second;
    }
    // A missing locator is reported only when the audio is asked for, so a whole copy can be
    // restored without one.
    restore(backup, destination, [&](const KestruneSupport::ReadOnlyFile& content) {
        if (!locate)
            throw KestruneSupport::FileOpError("No way to find the audio of the file", EINVAL, destination);
        return locate(content);
    });
}

void TagBackupStore::restore(const fs::path& backup, const fs::path& destination,
                             const AudioLocator& locate) {
    try {
        KestruneSupport::removeStaleWorkFiles(destination.parent_path());
        const KestruneSupport::ReadOnlyFile source(backup, /*followSymlinks=*/false);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.size()));
        if (!source.readAt(0, bytes.data(), bytes.size()))
            throw KestruneSupport::FileOpError("Cannot read the backup", EIO, backup);
        const auto header = BackupHeader::parse(bytes);
        if (!header) {
            KestruneSupport::replaceFile(destination, [&](int out) {
                KestruneSupport::copyFileRange(source.fd(), 0, source.size(), out, backup);
            });
        } else {
            const KestruneSupport::ReadOnlyFile current(destination);
            const AudioSpan audio = locate(current);
            // Compares lengths only, as a cheap early refusal; different audio of the same length
            // is caught by the hashes further down.
            if (audio.length != header->audio)
                throw DamagedBackupError("The file's audio is not the one the backup was taken with", EINVAL,
                                         destination);
            const std::uint8_t* prefix = bytes.data() + header->size;
            // The audio is read through the descriptor of the present file while the new one is
            // filled, so the destination must not be overwritten in place here.
            KestruneSupport::replaceFile(destination, [&](int out) {
                KestruneSupport::writeAll(out, prefix, header->prefix, destination);
                KestruneSupport::copyFileRange(current.fd(), audio.offset, audio.length, out, destination);
                KestruneSupport::writeAll(out, prefix + header->prefix, header->suffix, destination);
                // The bytes are read back from the new file and hashed before the callback
                // returns, so a mismatch leaves it by an exception. Which hashes count depends on
                // the header: the whole file's where it has one, else those of the three
                // stretches, lengths included.
                const bool same =
                    header->fileSHA256.empty()
                        ? KestruneSupport::sha256OfStretches(
                              out, std::array{header->prefix, header->audio, header->suffix}, destination) ==
                              KestruneSupport::StretchHashes{{header->prefix, header->prefixSHA256},
                                                             {header->audio, header->audioSHA256},
                                                             {header->suffix, header->suffixSHA256}}
                        : KestruneSupport::sha256HexOfDescriptor(out, 0, -1, destination) ==
                              header->fileSHA256;
                if (!same)
                    throw DamagedBackupError("The rebuilt file does not match the one backed up", EINVAL,
                                             destination);
            });
        }
    } catch (const std::exception& e) {
        log_.log("tagging.backup", "restore_failed",
                 {{"backup", KestruneSupport::storedPathText(backup)},
                  {"dest", KestruneSupport::storedPathText(destination)},
                  {"error", e.what()}});
        throw;
    }
    log_.log("tagging.backup", "restore",
             {{"backup", KestruneSupport::storedPathText(backup)},
              {"dest", KestruneSupport::storedPathText(destination)}});
}

void TagBackupStore::cleanup(double retentionSeconds, std::int64_t maxTotalBytes) {
    const auto now = fs::file_time_type::clock::now();
    for (const auto& e : bakEntries(rootDir_)) {
        // An unreadable time counts as now, giving an age of zero, so the entry does not go for
        // its age. With a retention of 3600 seconds, a backup aged 3601 goes and one aged exactly
        // 3600 stays.
        const auto modified = e.modified.value_or(now);
        if (std::chrono::duration<double>(now - modified).count() > retentionSeconds) {
            std::error_code ec;
            fs::remove(e.path, ec);
        }
    }
    // Listed again, since the first pass may have removed some of the entries.
    auto entries = bakEntries(rootDir_);
    std::stable_sort(entries.begin(), entries.end(), [](const BackupEntry& a, const BackupEntry& b) {
        return a.modified.value_or(fs::file_time_type::min()) <
               b.modified.value_or(fs::file_time_type::min());
    });
    std::int64_t total = 0;
    for (const auto& e : entries)
        total += static_cast<std::int64_t>(sizeOrZero(e.path));
    // Goes from the oldest on and stops as soon as the rest fits: sizes 50, 40 and 30 under a
    // limit of 80 start at 120, and removing the 50 leaves 70, so the other two stay.
    for (const auto& e : entries) {
        if (total <= maxTotalBytes)
            break;
        // Taken before the removal, because a file that is gone would count as zero.
        const auto size = static_cast<std::int64_t>(sizeOrZero(e.path));
        std::error_code ec;
        fs::remove(e.path, ec);
        total -= size;
    }
}

} // namespace KestruneCore
