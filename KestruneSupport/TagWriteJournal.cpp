#include "KestruneSupport/TagWriteJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "KestruneSupport/DataFolder.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/Json.h"
#include "KestruneSupport/PathText.h"
#include "KestruneSupport/UniqueFd.h"

namespace fs = std::filesystem;

namespace KestruneSupport {

namespace {

// Version 2 entries hold the new bytes beside the old ones; version 1 entries (left by a killed
// write of an older build) hold the old bytes and the file's hash only.
constexpr std::string_view kMagic = "velmora tag journal 2\n";
constexpr std::string_view kMagicV1 = "velmora tag journal 1\n";

[[noreturn]] void failWith(const std::string& what, const fs::path& path, int err) {
    const std::string msg = fmt::format("{} \"{}\": {}", what, path.string(), std::strerror(err));
    if (err == EACCES || err == EPERM || err == EROFS)
        throw FilePermissionError(msg, err, path);
    throw FileOpError(msg, err, path);
}

void syncFolder(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

void writeAt(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes, const fs::path& file) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failWith("Cannot write", file, errno);
        done += static_cast<std::size_t>(n);
    }
}

struct Entry {
    fs::path file;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtimeSeconds = 0, mtimeNanoseconds = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> oldBytes, newBytes;
    // The file before the write, from writers that hashed it (none from the codec). Entries of
    // earlier versions hold the whole file's SHA-256: one stretch.
    StretchHashes identity;

    // The header as one JSON line, the old bytes, the new ones, and the SHA-256 of all that: an
    // entry cut short by a kill has no valid digest and describes a write that never touched the
    // file.
    std::vector<std::uint8_t> serialise() const {
        OrderedJson h;
        h["file"] = storedPathText(file);
        h["device"] = device;
        h["inode"] = inode;
        h["size"] = size;
        h["mtime_s"] = mtimeSeconds;
        h["mtime_ns"] = mtimeNanoseconds;
        h["offset"] = offset;
        h["length"] = oldBytes.size();
        OrderedJson stretches = OrderedJson::array();
        for (const auto& s : identity)
            stretches.push_back(OrderedJson::array({s.length, s.sha256}));
        h["stretches"] = std::move(stretches);
        std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
        const std::string line = h.dump() + "\n";
        out.insert(out.end(), line.begin(), line.end());
        out.insert(out.end(), oldBytes.begin(), oldBytes.end());
        out.insert(out.end(), newBytes.begin(), newBytes.end());
        const auto digest = sha256Digest(out);
        out.insert(out.end(), digest.begin(), digest.end());
        return out;
    }

    // The entry at the start of `bytes`; what follows it (the rest of a longer entry that the
    // slot held before) is ignored.
    static std::optional<Entry> parse(const std::vector<std::uint8_t>& bytes) {
        if (bytes.size() < kMagic.size())
            return std::nullopt;
        const bool v1 = std::memcmp(bytes.data(), kMagicV1.data(), kMagicV1.size()) == 0;
        if (!v1 && std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0)
            return std::nullopt;
        const auto* begin = bytes.data() + kMagic.size();
        const auto* newline =
            static_cast<const std::uint8_t*>(std::memchr(begin, '\n', bytes.size() - kMagic.size()));
        if (!newline)
            return std::nullopt;
        try {
            const Json h = Json::parse(begin, newline);
            Entry e;
            e.file = pathFromStoredText(h.at("file").get<std::string>());
            e.device = h.at("device").get<std::uint64_t>();
            e.inode = h.at("inode").get<std::uint64_t>();
            e.size = h.at("size").get<std::uint64_t>();
            e.mtimeSeconds = h.at("mtime_s").get<std::int64_t>();
            e.mtimeNanoseconds = h.at("mtime_ns").get<std::int64_t>();
            e.offset = h.at("offset").get<std::uint64_t>();
            const auto length = h.at("length").get<std::uint64_t>();
            if (h.contains("stretches")) {
                for (const auto& s : h.at("stretches"))
                    e.identity.push_back({s.at(0).get<std::uint64_t>(), s.at(1).get<std::string>()});
            } else if (const auto whole = h.at("file_sha256").get<std::string>(); !whole.empty()) {
                e.identity.push_back({e.size, whole});
            }
            // Without the new bytes the file's hash is the only check there is.
            if (v1 && e.identity.empty())
                return std::nullopt;
            const auto at = static_cast<std::size_t>(newline + 1 - bytes.data());
            const std::uint64_t available = bytes.size() - at;
            if (length > available || (v1 ? 1 : 2) * length + 32 > available)
                return std::nullopt;
            const std::size_t end = at + static_cast<std::size_t>((v1 ? 1 : 2) * length);
            const auto digest = sha256Digest(std::span(bytes.data(), end));
            if (std::memcmp(digest.data(), bytes.data() + end, 32) != 0)
                return std::nullopt;
            const auto* data = bytes.data() + at;
            e.oldBytes.assign(data, data + length);
            if (!v1)
                e.newBytes.assign(data + length, data + 2 * length);
            return e;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

// Whether an entry file starts as an entry does: a retired slot does not.
bool holdsEntry(int fd) {
    std::vector<std::uint8_t> head(kMagic.size());
    return preadFully(fd, 0, head) == head.size() &&
           (std::memcmp(head.data(), kMagic.data(), kMagic.size()) == 0 ||
            std::memcmp(head.data(), kMagicV1.data(), kMagicV1.size()) == 0);
}

// The file an entry file's entry is for, read from its first line; none when that line does not
// read (the whole entry then decides).
std::optional<fs::path> entryTarget(int fd) {
    std::vector<std::uint8_t> head(4096);
    head.resize(preadFully(fd, 0, head));
    const auto* begin = head.data() + std::min(head.size(), kMagic.size());
    const auto* newline =
        static_cast<const std::uint8_t*>(std::memchr(begin, '\n', head.data() + head.size() - begin));
    if (!newline)
        return std::nullopt;
    try {
        return pathFromStoredText(Json::parse(begin, newline).at("file").get<std::string>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::uint8_t> readWhole(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        failWith("Cannot read", path, errno);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    bytes.resize(preadFully(fd, 0, bytes));
    return bytes;
}

bool isSlot(const fs::path& entryFile) {
    return entryFile.filename().string().starts_with("slot-");
}

// An entry file whose write is over: a slot is kept for the next write (its name lasts, so that
// write syncs no folder) with its start overwritten; an entry file of an older build goes.
void retire(int fd, const fs::path& entryFile) {
    if (!isSlot(entryFile)) {
        ::unlink(entryFile.c_str());
        return;
    }
    const std::vector<std::uint8_t> blank(kMagic.size(), 0);
    writeAt(fd, 0, blank, entryFile);
}

std::vector<std::uint64_t> lengthsOf(const StretchHashes& identity) {
    std::vector<std::uint64_t> lengths;
    for (const auto& s : identity)
        lengths.push_back(s.length);
    return lengths;
}

// Whether the file, with the entry's old bytes in their place, is the one the entry was taken of.
bool isTheFileBefore(int fd, const Entry& e, const fs::path& file) {
    const auto lengths = lengthsOf(e.identity);
    std::uint64_t total = 0;
    for (auto n : lengths)
        total += n;
    return total == e.size && sha256OfStretches(fd, lengths, file, e.oldBytes, e.offset) == e.identity;
}

// Whether every byte of the region is the old one or the new one: what a write cut short leaves.
// Another program's change there shows as bytes of neither.
bool onlyOldOrNewBytes(int fd, const Entry& e) {
    std::vector<std::uint8_t> now(e.oldBytes.size());
    if (preadFully(fd, static_cast<std::int64_t>(e.offset), now) != now.size())
        failWith("Cannot read", e.file, errno ? errno : EIO);
    for (std::size_t i = 0; i < now.size(); ++i)
        if (now[i] != e.oldBytes[i] && now[i] != e.newBytes[i])
            return false;
    return true;
}

} // namespace

TagWriteJournal::TagWriteJournal(fs::path dir, DebugLog& log) : dir_(std::move(dir)), log_(log) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
}

TagWriteJournal::~TagWriteJournal() {
    if (background_.joinable())
        background_.join();
}

TagWriteJournal& TagWriteJournal::shared() {
    static TagWriteJournal journal(applicationSupportDirectory() / "TagBackups" / "Journal");
    return journal;
}

void TagWriteJournal::writeInPlace(const fs::path& file, std::uint64_t offset,
                                   std::span<const std::uint8_t> bytes, const StretchHashes& identity,
                                   const std::function<void()>& beforeDone) {
    write(file, offset, bytes, &identity, beforeDone);
}

void TagWriteJournal::writeInPlace(const fs::path& file, std::uint64_t offset,
                                   std::span<const std::uint8_t> bytes) {
    write(file, offset, bytes, nullptr, {});
}

void TagWriteJournal::write(const fs::path& file, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                            const StretchHashes* identity, const std::function<void()>& beforeDone) {
    std::lock_guard lock(mutex_);
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0)
        failWith(errno == EACCES || errno == EPERM || errno == EROFS ? "No permission to write"
                                                                     : "Cannot open for writing",
                 file, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        failWith("Cannot read", file, errno);
    if (!S_ISREG(st.st_mode))
        failWith("Not a regular file:", file, EINVAL);
    if (offset + bytes.size() > static_cast<std::uint64_t>(st.st_size))
        failWith("The region runs past the end of", file, EINVAL);

    Entry e;
    e.file = fs::absolute(file).lexically_normal();
    e.device = st.st_dev;
    e.inode = st.st_ino;
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtimeSeconds = st.st_mtim.tv_sec;
    e.mtimeNanoseconds = st.st_mtim.tv_nsec;
    // Only the bytes that change are journalled and written: a new title in a tag that also holds
    // a large cover, or BPM and key in a padded tag, changes a small part of the region, and what
    // stays equal needs neither a copy in the entry nor a write to storage. The region is compared
    // piece by piece through one small buffer, from the front and then from the back, so that a
    // large region costs no copy of its own.
    std::vector<std::uint8_t> piece(std::min<std::size_t>(bytes.size(), 64 * 1024));
    const auto readPiece = [&](std::size_t at, std::size_t n) {
        const std::span<std::uint8_t> into(piece.data(), n);
        if (preadFully(fd.get(), static_cast<std::int64_t>(offset + at), into) != n)
            failWith("Cannot read", file, errno ? errno : EIO);
        return into;
    };
    std::size_t first = bytes.size();
    for (std::size_t at = 0; at < bytes.size() && first == bytes.size();) {
        const auto old = readPiece(at, std::min(piece.size(), bytes.size() - at));
        const auto differs =
            std::mismatch(old.begin(), old.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        if (differs.first != old.end())
            first = at + static_cast<std::size_t>(differs.first - old.begin());
        at += old.size();
    }
    if (first == bytes.size()) { // the file already holds these bytes
        if (beforeDone)
            beforeDone();
        return;
    }
    std::size_t last = first + 1;
    for (std::size_t end = bytes.size(); end > first + 1 && last == first + 1;) {
        const std::size_t n = std::min(piece.size(), end - first - 1);
        const auto old = readPiece(end - n, n);
        for (std::size_t i = n; i > 0; --i)
            if (old[i - 1] != bytes[end - n + i - 1]) {
                last = end - n + i;
                break;
            }
        end -= n;
    }
    e.offset = offset += first;
    bytes = bytes.subspan(first, last - first);
    e.oldBytes.resize(bytes.size());
    if (preadFully(fd.get(), static_cast<std::int64_t>(offset), e.oldBytes) != bytes.size())
        failWith("Cannot read", file, errno ? errno : EIO);
    e.newBytes.assign(bytes.begin(), bytes.end());
    if (identity) {
        // Hashes of another file, or of this one before it changed, would let a rollback write old
        // bytes into a file they do not belong to.
        std::uint64_t total = 0;
        for (const auto& s : *identity)
            total += s.length;
        if (total != e.size)
            failWith("The file changed since it was read:", file, EINVAL);
        e.identity = *identity;
    }

    // Two flushes a write, the fewest an undo entry allows: the entry reaches storage before the
    // region changes (a region a crash tears is then always put back from an entry that is there),
    // and the region reaches storage before the entry goes. fdatasync, not fsync: both need their
    // bytes (and a grown slot its size) on storage, not their times.
    fs::path slotPath;
    const UniqueFd slot = claimSlot(slotPath);
    {
        const auto data = e.serialise();
        writeAt(slot.get(), 0, data, slotPath);
        if (::fdatasync(slot.get()) != 0)
            failWith("Cannot write the journal entry", slotPath, errno);
    }

    try {
        writeAt(fd.get(), offset, bytes, file);
        if (::fdatasync(fd.get()) != 0)
            failWith("Cannot write", file, errno);
        if (beforeDone)
            beforeDone();
    } catch (...) {
        // Whatever part of the region reached the file goes back; a failure here leaves the entry
        // for the next settle.
        try {
            writeAt(fd.get(), offset, e.oldBytes, file);
            ::fdatasync(fd.get());
            const timespec times[2] = {{0, UTIME_OMIT}, {e.mtimeSeconds, e.mtimeNanoseconds}};
            ::futimens(fd.get(), times);
            retire(slot.get(), slotPath);
        } catch (const std::exception& rollback) {
            log_.log("tagging.journal", "rollback_failed",
                     {{"path", storedPathText(file)}, {"error", rollback.what()}});
        }
        throw;
    }
    // The entry goes without a flush of its own. Until its blanked start reaches storage (with the
    // next entry in this slot, or the kernel's writeback), a crash leaves the entry beside a region
    // that holds the new bytes, synced; the next settle then finds only old and new bytes there and
    // puts the old ones back: the write is undone whole, never torn, since a rollback gives the
    // same file from any mixture of old and new bytes. A third flush would only keep a finished
    // write through such a crash.
    retire(slot.get(), slotPath);
}

UniqueFd TagWriteJournal::claimSlot(fs::path& path) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    for (int k = 0;; ++k) {
        path = dir_ / fmt::format("slot-{}.entry", k);
        bool created = true;
        UniqueFd slot(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (slot.get() < 0 && errno == EEXIST) {
            created = false;
            slot = UniqueFd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        }
        if (slot.get() < 0)
            failWith("Cannot write the journal entry", path, errno);
        // Another writer (a second journal over this folder, another process) holds this one.
        if (::flock(slot.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                continue;
            failWith("Cannot lock the journal entry", path, errno);
        }
        if (created) {
            syncFolder(dir_);
        } else if (holdsEntry(slot.get())) {
            // A killed writer's entry: rolled back first, or kept for later when that fails.
            if (settleEntry(slot.get(), path) == Settled::kept)
                continue;
            retire(slot.get(), path);
        }
        return slot;
    }
}

std::vector<fs::path> TagWriteJournal::entryFiles() const {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".entry")
            entries.push_back(it->path());
    return entries;
}

void TagWriteJournal::settle(const fs::path& file) {
    const fs::path target = fs::absolute(file).lexically_normal();
    std::lock_guard lock(mutex_);
    for (const auto& entry : entryFiles()) {
        UniqueFd fd(::open(entry.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        // A write in progress holds its slot: waiting for it is waiting for the file's write.
        if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX) != 0 || !holdsEntry(fd.get()))
            continue;
        if (const auto other = entryTarget(fd.get()); other && other->native() != target.native())
            continue;
        if (settleEntry(fd.get(), entry) == Settled::done)
            retire(fd.get(), entry);
    }
}

int TagWriteJournal::settleAll() {
    std::lock_guard lock(mutex_);
    int handled = 0;
    for (const auto& entry : entryFiles()) {
        UniqueFd fd(::open(entry.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        // A slot another writer holds is a write in progress, not an unfinished one.
        if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !holdsEntry(fd.get()))
            continue;
        ++handled;
        if (settleEntry(fd.get(), entry) == Settled::done)
            retire(fd.get(), entry);
    }
    return handled;
}

int TagWriteJournal::pendingEntries() const {
    int pending = 0;
    for (const auto& entry : entryFiles()) {
        UniqueFd fd(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        pending += fd.get() >= 0 && holdsEntry(fd.get()) ? 1 : 0;
    }
    return pending;
}

void TagWriteJournal::settleAllInBackground(std::function<void()> then) {
    if (background_.joinable())
        return;
    background_ = std::thread([this, then = std::move(then)] {
        settleAll();
        if (then)
            then();
    });
}

TagWriteJournal::Settled TagWriteJournal::settleEntry(int entryFd, const fs::path& entryFile) {
    const auto drop = [&](const char* outcome, DebugLog::Fields fields) {
        fields["entry"] = storedPathText(entryFile);
        log_.log("tagging.journal", outcome, fields);
        return Settled::done;
    };
    std::vector<std::uint8_t> bytes;
    try {
        bytes = readWhole(entryFd, entryFile);
    } catch (const std::exception& e) {
        log_.log("tagging.journal", "unreadable_entry",
                 {{"entry", storedPathText(entryFile)}, {"error", e.what()}});
        return Settled::kept;
    }
    const auto parsed = Entry::parse(bytes);
    if (!parsed) {
        // Cut short before it was synced: the file was never touched.
        return drop("incomplete_entry", {});
    }
    const Entry& e = *parsed;
    const std::string path = storedPathText(e.file);
    UniqueFd fd(::open(e.file.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        return drop("file_gone", {{"path", path}, {"error", std::strerror(errno)}});
    }
    if (st.st_dev != e.device || st.st_ino != e.inode || static_cast<std::uint64_t>(st.st_size) != e.size) {
        return drop("file_replaced", {{"path", path}});
    }
    try {
        if (!e.newBytes.empty() && !onlyOldOrNewBytes(fd.get(), e)) {
            return drop("file_changed", {{"path", path}});
        }
        if (!e.identity.empty() && !isTheFileBefore(fd.get(), e, e.file)) {
            return drop("file_changed", {{"path", path}});
        }
        writeAt(fd.get(), e.offset, e.oldBytes, e.file);
        if (::fdatasync(fd.get()) != 0)
            failWith("Cannot write", e.file, errno);
        const timespec times[2] = {{0, UTIME_OMIT}, {e.mtimeSeconds, e.mtimeNanoseconds}};
        ::futimens(fd.get(), times);
    } catch (const std::exception& error) {
        // Kept for the next settle: the file may be writable again then.
        log_.log("tagging.journal", "rollback_failed", {{"path", path}, {"error", error.what()}});
        return Settled::kept;
    }
    return drop("rolled_back", {{"path", path}});
}

} // namespace KestruneSupport
