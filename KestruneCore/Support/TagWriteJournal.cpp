/*
 * Overwrites a region of an existing file so that an interrupted write can be undone. The write
 * path saves the old bytes and a description of the file as an entry, syncs it, and only then
 * touches the target; the entry is unlinked at the end, or after the old bytes are put back when
 * something throws. An entry that outlives its write is read back by settleEntry, reached through
 * settle for one file or settleAll for the folder, which checks the target before restoring it.
 * One mutex covers writing and settling.
 */
#include "KestruneCore/Support/TagWriteJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "KestruneCore/Support/DataFolder.h"
#include "KestruneCore/Support/FileOps.h"
#include "KestruneCore/Support/Json.h"
#include "KestruneCore/Support/UniqueFd.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

// The digest covers this line too. An entry that starts otherwise fails parse, and settleEntry
// removes it as incomplete.
constexpr std::string_view kMagic = "velmora tag journal 1\n";

// Taking the error number as a parameter fixes it before the formatting below can change errno.
[[noreturn]] void failWith(const std::string& what, const fs::path& path, int err) {
    const std::string msg = fmt::format("{} \"{}\": {}", what, path.string(), std::strerror(err));
    if (err == EACCES || err == EPERM || err == EROFS)
        throw FilePermissionError(msg, err, path);
    throw FileOpError(msg, err, path);
}

// Syncing a new file does not guarantee that its name in the folder is on storage; that takes an
// fsync of the folder itself. Failures here are not reported.
void syncFolder(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

void writeAt(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes, const fs::path& file) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pwrite may take fewer bytes than asked, so the loop goes on from done: if 4 of 10 bytes
        // for offset 100 are written, the next call writes 6 at offset 104. When this throws,
        // earlier bytes may already be in the file.
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            failWith("Cannot write", file, errno);
        done += static_cast<std::size_t>(n);
    }
}

// What it takes to undo one write. offset and oldBytes cover only the changed stretch, while size
// and identity describe the whole file as it was before.
struct Entry {
    fs::path file;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtimeSeconds = 0, mtimeNanoseconds = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> oldBytes;
    // The file before the write. Entries of earlier versions hold the whole file's SHA-256: one
    // stretch.
    StretchHashes identity;

    // The header as one JSON line, the old bytes, and the SHA-256 of all that: an entry cut short
    // by a kill has no valid digest and describes a write that never touched the file.
    std::vector<std::uint8_t> serialise() const {
        OrderedJson h;
        h["file"] = file.string();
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
        // dump escapes line feeds inside strings, so the first raw one after the magic ends the
        // header, even for a path that contains one.
        const std::string line = h.dump() + "\n";
        out.insert(out.end(), line.begin(), line.end());
        out.insert(out.end(), oldBytes.begin(), oldBytes.end());
        const auto digest = sha256Digest(out);
        out.insert(out.end(), digest.begin(), digest.end());
        return out;
    }

    // Gives nullopt for anything but a whole entry. The digest is checked before the header is
    // parsed, so the JSON and the old bytes are used only once they are known to be complete.
    static std::optional<Entry> parse(const std::vector<std::uint8_t>& bytes) {
        // 32 is the length of a SHA-256 digest. Without the size check, the subtraction below
        // would wrap for a short file and the comparison would read past its end.
        if (bytes.size() < kMagic.size() + 32 || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0)
            return std::nullopt;
        // The digest covers all that precedes it: an entry of 200 bytes has a body of 168.
        const std::span<const std::uint8_t> body(bytes.data(), bytes.size() - 32);
        const auto digest = sha256Digest(body);
        if (std::memcmp(digest.data(), bytes.data() + body.size(), 32) != 0)
            return std::nullopt;
        const auto* begin = body.data() + kMagic.size();
        const auto* newline =
            static_cast<const std::uint8_t*>(std::memchr(begin, '\n', body.size() - kMagic.size()));
        if (!newline)
            return std::nullopt;
        // at and get throw on a missing key or a wrong type, which ends in nullopt like any other
        // damage.
        try {
            const Json h = Json::parse(begin, newline);
            Entry e;
            e.file = h.at("file").get<std::string>();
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
            } else {
                // One stretch as long as the file lets isTheFileBefore treat both forms alike.
                e.identity.push_back({e.size, h.at("file_sha256").get<std::string>()});
            }
            const auto* data = newline + 1;
            // The old bytes must fill the space between header and digest exactly; this also
            // bounds the copy below.
            if (static_cast<std::uint64_t>(body.data() + body.size() - data) != length)
                return std::nullopt;
            e.oldBytes.assign(data, data + length);
            return e;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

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
    // After a kill the region may hold old bytes, new ones or a mix. Hashing with the old bytes
    // laid over it gives the same result in each case, so a mismatch means something outside the
    // region changed. The sum makes sure the stretches account for the full size, such as 100 and
    // 400 for a file of 500 bytes.
    return total == e.size && sha256OfStretches(fd, lengths, file, e.oldBytes, e.offset) == e.identity;
}

} // namespace

TagWriteJournal::TagWriteJournal(fs::path dir, DebugLog& log) : dir_(std::move(dir)), log_(log) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
}

TagWriteJournal::~TagWriteJournal() {
    // Destroying a joinable std::thread ends the program, and the thread uses this object, so the
    // destructor waits for the rollbacks and the callback after them.
    if (background_.joinable())
        background_.join();
}

fs::path TagWriteJournal::entryPath(const fs::path& file) const {
    // Normalising makes a/../b and b share one entry. Symbolic links are not resolved, so two
    // names for one file through a link get separate entries.
    const std::string path = fs::absolute(file).lexically_normal().string();
    const std::string hash =
        sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
    return dir_ / (hash.substr(0, 32) + ".entry");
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

// Both overloads end here; a null identity asks for the file to be hashed. The mutex is held to
// the end, also while beforeDone runs, so beforeDone must not write or settle through this
// journal: it would lock a non-recursive mutex twice.
void TagWriteJournal::write(const fs::path& file, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                            const StretchHashes* identity, const std::function<void()>& beforeDone) {
    std::lock_guard lock(mutex_);
    // One descriptor serves for the checks, the reading and the writing, so they concern the same
    // file even if another is renamed over the path meanwhile.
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
    // The size must stay as it is, since settleEntry compares it. In a file of 100 bytes, offset
    // 90 takes 10 bytes but not 11.
    if (offset + bytes.size() > static_cast<std::uint64_t>(st.st_size))
        failWith("The region runs past the end of", file, EINVAL);

    Entry e;
    e.file = fs::absolute(file).lexically_normal();
    e.device = st.st_dev;
    e.inode = st.st_ino;
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtimeSeconds = st.st_mtim.tv_sec;
    e.mtimeNanoseconds = st.st_mtim.tv_nsec;
    e.offset = offset;
    e.oldBytes.resize(bytes.size());
    if (preadFully(fd.get(), static_cast<std::int64_t>(offset), e.oldBytes) != bytes.size())
        failWith("Cannot read", file, errno ? errno : EIO);
    // Only the bytes that change are journalled and written: a new title in a tag that also holds
    // a large cover, or BPM and key in a padded tag, changes a small part of the region, and what
    // stays equal needs neither a copy in the entry nor a write to storage.
    std::size_t first = 0, last = bytes.size();
    while (first < last && e.oldBytes[first] == bytes[first])
        ++first;
    // This return comes before an entry exists, and beforeDone is not called.
    if (first == last)
        return; // the file already holds these bytes
    // Needs no bound: the byte at first differs, so the loop stops there at the latest.
    while (e.oldBytes[last - 1] == bytes[last - 1])
        --last;
    // With old bytes ABCDEF and new ABXYEF at offset 10, first is 2 and last is 4: XY goes to
    // offset 12 and CD is kept. All three values must be cut alike, because a rollback writes
    // oldBytes at this offset.
    e.offset = offset += first;
    bytes = bytes.subspan(first, last - first);
    e.oldBytes = std::vector<std::uint8_t>(e.oldBytes.begin() + static_cast<std::ptrdiff_t>(first),
                                           e.oldBytes.begin() + static_cast<std::ptrdiff_t>(last));
    if (identity) {
        // Hashes of another file, or of this one before it changed, would let a rollback write old
        // bytes into a file they do not belong to.
        std::uint64_t total = 0;
        for (const auto& s : *identity)
            total += s.length;
        if (total != e.size)
            failWith("The file changed since it was read:", file, EINVAL);
        e.identity = *identity;
    } else {
        // Hashed while the file still has its old contents, which is what a later rollback
        // compares against.
        const std::uint64_t whole[] = {e.size};
        e.identity = sha256OfStretches(fd.get(), whole, file);
    }

    const fs::path entry = entryPath(file);
    {
        std::error_code ec;
        fs::create_directories(dir_, ec);
        // O_TRUNC discards an earlier entry for the same path, so an unfinished write has to be
        // settled before the next one. O_NOFOLLOW refuses a symbolic link in the entry's place,
        // and 0600 keeps the copied contents to the owner.
        UniqueFd out(::open(entry.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0)
            failWith("Cannot write the journal entry", entry, errno);
        const auto data = e.serialise();
        writeAll(out.get(), data.data(), data.size(), entry);
        if (::fdatasync(out.get()) != 0)
            failWith("Cannot write the journal entry", entry, errno);
    }
    // Has to come before the first write to the target: a crash could otherwise leave a
    // half-written region with no entry to undo it.
    syncFolder(dir_);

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
            // Set after writeAt, which gives the file a new modification time itself. UTIME_OMIT
            // leaves the access time alone.
            const timespec times[2] = {{0, UTIME_OMIT}, {e.mtimeSeconds, e.mtimeNanoseconds}};
            ::futimens(fd.get(), times);
            ::unlink(entry.c_str());
        } catch (const std::exception& rollback) {
            log_.log("tagging.journal", "rollback_failed",
                     {{"path", file.string()}, {"error", rollback.what()}});
        }
        // Passes on the error that stopped the write; one from the rollback is only logged.
        throw;
    }
    ::unlink(entry.c_str());
}

void TagWriteJournal::settle(const fs::path& file) {
    const fs::path entry = entryPath(file);
    // Locked before the lookup, as the entry of a write still running on another thread would look
    // like an unfinished one.
    std::lock_guard lock(mutex_);
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0)
        return;
    settleEntry(entry);
}

int TagWriteJournal::settleAll() {
    std::lock_guard lock(mutex_);
    int handled = 0;
    std::error_code ec;
    // Collected first, because settleEntry unlinks entries and a folder that changes during
    // iteration may show them or not.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".entry")
            entries.push_back(it->path());
    for (const auto& entry : entries) {
        settleEntry(entry);
        // Counts entries that were kept after a failure as well.
        ++handled;
    }
    return handled;
}

void TagWriteJournal::settleAllInBackground(std::function<void()> then) {
    // A thread stays joinable after its function has ended, so a later call does nothing even
    // then, and its callback is not run.
    if (background_.joinable())
        return;
    // settleAll has released the mutex when the callback runs, so the callback may use the
    // journal. It must not throw, which would end the program, nor destroy the journal, whose
    // destructor joins this thread.
    background_ = std::thread([this, then = std::move(then)] {
        settleAll();
        if (then)
            then();
    });
}

// The caller holds mutex_. The entry stays only when it cannot be read or the rollback throws; the
// other outcomes log a reason and unlink it.
void TagWriteJournal::settleEntry(const fs::path& entryFile) {
    const auto drop = [&](const char* outcome, DebugLog::Fields fields) {
        fields["entry"] = entryFile.string();
        log_.log("tagging.journal", outcome, fields);
        ::unlink(entryFile.c_str());
    };
    std::vector<std::uint8_t> bytes;
    try {
        bytes = readFile(entryFile);
    } catch (const std::exception& e) {
        log_.log("tagging.journal", "unreadable_entry", {{"entry", entryFile.string()}, {"error", e.what()}});
        return;
    }
    const auto parsed = Entry::parse(bytes);
    if (!parsed) {
        // Cut short before it was synced: the file was never touched.
        drop("incomplete_entry", {});
        return;
    }
    const Entry& e = *parsed;
    const std::string path = e.file.string();
    UniqueFd fd(::open(e.file.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        drop("file_gone", {{"path", path}, {"error", std::strerror(errno)}});
        return;
    }
    // A program that saves by renaming a new file over the old one leaves another inode here. The
    // modification time is not compared, since the unfinished write may have changed it.
    if (st.st_dev != e.device || st.st_ino != e.inode || static_cast<std::uint64_t>(st.st_size) != e.size) {
        drop("file_replaced", {{"path", path}});
        return;
    }
    try {
        if (!isTheFileBefore(fd.get(), e, e.file)) {
            drop("file_changed", {{"path", path}});
            return;
        }
        // Can be repeated: after a kill before the entry is dropped, the next settle writes the
        // same bytes again. The sync comes before the drop so that the entry outlives any doubt
        // about the data.
        writeAt(fd.get(), e.offset, e.oldBytes, e.file);
        if (::fdatasync(fd.get()) != 0)
            failWith("Cannot write", e.file, errno);
        const timespec times[2] = {{0, UTIME_OMIT}, {e.mtimeSeconds, e.mtimeNanoseconds}};
        ::futimens(fd.get(), times);
    } catch (const std::exception& error) {
        // Kept for the next settle: the file may be writable again then.
        log_.log("tagging.journal", "rollback_failed", {{"path", path}, {"error", error.what()}});
        return;
    }
    drop("rolled_back", {{"path", path}});
}

} // namespace KestruneCore
