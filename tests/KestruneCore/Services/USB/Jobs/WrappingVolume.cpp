/*
 * Serves an in-memory file system through FUSE whose stated size and real storage differ. The
 * constructor fills a State, hands its address to libfuse as private data, mounts, and starts a
 * thread that runs the FUSE loop. Kernel requests then arrive on that thread at the handlers in
 * operations(), which fetch the same State through state() and hold its mutex while they use it.
 * The write handler gives each new file unit a logical address, and both write and read turn that
 * address into a storage position by taking the remainder. The destructor has to stop the loop
 * before State goes away.
 */
#include "WrappingVolume.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

#ifdef VELMORA_HAVE_FUSE3
// The FUSE headers read this to choose which API they declare, so it must come before the include.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#endif

namespace fs = std::filesystem;

namespace VelmoraTest {

namespace {
// Space is handed out and counted in these steps, so a single written byte uses 64 KiB of the
// claimed size.
constexpr std::int64_t kUnit = 64 * 1024; // allocation unit of the fake controller
}

// Everything the handlers share. It lives behind a unique_ptr, so the address given to libfuse
// stays the same for as long as the volume exists.
struct WrappingVolume::State {
    TempDir dir;
    std::string whyNot;
    bool mounted = false;
    std::int64_t claimed = 0;
    std::vector<std::uint8_t> storage;
    // Every unit ever written gets the next logical address; storage holds it at that
    // address modulo its real size.
    std::int64_t nextLogical = 0;
    // Bytes counted as in use, in whole units. This is held against the claimed size and not
    // against the storage, which is why a volume can be overfilled without an error.
    std::int64_t allocated = 0;
    std::mutex mutex;
    struct Node {
        bool folder = false;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::map<std::int64_t, std::int64_t> units; // file unit -> logical address
    };
    // Keyed by the full path from the root of the mount, such as "/a/b". The root folder is itself
    // a node, named "/".
    std::map<std::string, Node> nodes;
    // Starts at 2 because the constructor gives the root inode 1. Numbers are not reused after a
    // delete.
    std::uint64_t nextInode = 2;
#ifdef VELMORA_HAVE_FUSE3
    struct fuse* fuse = nullptr;
#endif
    std::thread loop;

    // Lowers the count of used space but leaves nextLogical alone, so data written after a delete
    // still moves on through the storage instead of returning to the freed addresses. The caller
    // holds the mutex.
    void release(Node& node) {
        allocated -= static_cast<std::int64_t>(node.units.size()) * kUnit;
        node.units.clear();
    }
};

#ifdef VELMORA_HAVE_FUSE3
namespace {

using State = WrappingVolume::State;

// Works only inside a FUSE handler, where libfuse has a current request context.
State& state() {
    return *static_cast<State*>(fuse_get_context()->private_data);
}

void fill(const State::Node& node, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = node.inode;
    st->st_mode = node.folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st->st_nlink = node.folder ? 2 : 1;
    st->st_size = node.size;
    st->st_blksize = 4096;
    // Rounded up to 512-byte blocks and taken from the length, not from the units held: 513 bytes
    // give 2 blocks.
    st->st_blocks = (node.size + 511) / 512;
}

// The caller must hold the mutex, and may use the returned pointer only until the node is erased
// or the lock is released.
State::Node* find(State& s, const char* path) {
    auto it = s.nodes.find(path);
    return it == s.nodes.end() ? nullptr : &it->second;
}

int addNode(const char* path, bool folder) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (find(s, path))
        return -EEXIST;
    State::Node node;
    node.folder = folder;
    node.inode = s.nextInode++;
    s.nodes[path] = std::move(node);
    return 0;
}

const fuse_operations& operations() {
    static const fuse_operations ops = [] {
        fuse_operations o{};
        o.init = [](fuse_conn_info*, fuse_config* cfg) -> void* {
            // Makes libfuse pass on the inode numbers set by fill() instead of making up its own.
            cfg->use_ino = 1;
            cfg->direct_io = 1; // no page cache: every read reaches the storage
            cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 0;
            // What init returns replaces the private data, so the same pointer must go back or
            // state() would lose the State.
            return fuse_get_context()->private_data;
        };
        o.getattr = [](const char* path, struct stat* st, fuse_file_info*) -> int {
            State& s = state();
            std::lock_guard lock(s.mutex);
            const State::Node* n = find(s, path);
            if (!n)
                return -ENOENT;
            fill(*n, st);
            return 0;
        };
        o.readdir = [](const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
                       fuse_readdir_flags) -> int {
            State& s = state();
            std::lock_guard lock(s.mutex);
            // The root already ends in a slash. For any other folder one is added, so that listing
            // "/a" does not pick up "/ab". A name with a further slash after the prefix lies
            // deeper and is left out.
            const std::string prefix = std::string(path) == "/" ? "/" : std::string(path) + "/";
            filler(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
            filler(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
            for (const auto& [name, node] : s.nodes)
                if (name.size() > prefix.size() && name.rfind(prefix, 0) == 0 &&
                    name.find('/', prefix.size()) == std::string::npos)
                    filler(buf, name.c_str() + prefix.size(), nullptr, 0, fuse_fill_dir_flags{});
            return 0;
        };
        o.mkdir = [](const char* path, mode_t) -> int { return addNode(path, true); };
        o.create = [](const char* path, mode_t, fuse_file_info* fi) -> int {
            fi->direct_io = 1;
            return addNode(path, false);
        };
        o.open = [](const char* path, fuse_file_info* fi) -> int {
            fi->direct_io = 1;
            State& s = state();
            std::lock_guard lock(s.mutex);
            return find(s, path) ? 0 : -ENOENT;
        };
        o.unlink = [](const char* path) -> int {
            State& s = state();
            std::lock_guard lock(s.mutex);
            State::Node* n = find(s, path);
            if (!n)
                return -ENOENT;
            s.release(*n);
            s.nodes.erase(path);
            return 0;
        };
        o.rmdir = [](const char* path) -> int {
            State& s = state();
            std::lock_guard lock(s.mutex);
            // With the slash added, "/a" counts as occupied because of "/a/b" but not because of
            // "/ab".
            const std::string prefix = std::string(path) + "/";
            for (const auto& [name, node] : s.nodes)
                if (name.rfind(prefix, 0) == 0)
                    return -ENOTEMPTY;
            return s.nodes.erase(path) ? 0 : -ENOENT;
        };
        o.truncate = [](const char* path, off_t size, fuse_file_info*) -> int {
            State& s = state();
            std::lock_guard lock(s.mutex);
            State::Node* n = find(s, path);
            if (!n)
                return -ENOENT;
            // Growing a file takes no units; read answers with zeros for those never written.
            if (size == 0)
                s.release(*n);
            n->size = size;
            return 0;
        };
        o.write = [](const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) -> int {
            State& s = state();
            std::lock_guard lock(s.mutex);
            State::Node* n = find(s, path);
            if (!n)
                return -ENOENT;
            // The real size must be a non-zero multiple of the unit. Logical addresses are
            // multiples of it too, so a piece that stays within one unit then never runs past the
            // end of the storage.
            const auto real = static_cast<std::int64_t>(s.storage.size());
            for (std::size_t done = 0; done < size;) {
                const std::int64_t at = offset + static_cast<std::int64_t>(done);
                const std::int64_t unit = at / kUnit, within = at % kUnit;
                // A unit already written keeps its address, so overwriting changes it in place;
                // only a new unit takes the next address.
                auto [it, fresh] = n->units.try_emplace(unit, s.nextLogical);
                if (fresh) {
                    if (s.allocated + kUnit > s.claimed)
                        return done > 0 ? static_cast<int>(done) : -ENOSPC;
                    s.nextLogical += kUnit;
                    s.allocated += kUnit;
                }
                // Cuts the piece at the unit's end. A write of 100000 bytes at offset 60000
                // becomes 5536 bytes in unit 0, 65536 in unit 1 and 28928 in unit 2.
                const auto n2 = std::min<std::size_t>(size - done, static_cast<std::size_t>(kUnit - within));
                // The remainder makes the storage wrap. With 128 KiB of real storage, the third
                // unit has address 131072, which lands at position 0, on top of the first.
                std::memcpy(s.storage.data() + (it->second + within) % real, data + done, n2);
                done += n2;
            }
            n->size = std::max<std::int64_t>(n->size, offset + static_cast<std::int64_t>(size));
            return static_cast<int>(size);
        };
        o.read = [](const char* path, char* data, size_t size, off_t offset, fuse_file_info*) -> int {
            State& s = state();
            std::lock_guard lock(s.mutex);
            State::Node* n = find(s, path);
            if (!n)
                return -ENOENT;
            if (offset >= n->size)
                return 0;
            // Cut to the file's end, so a read across it comes back short.
            size = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(size), n->size - offset));
            const auto real = static_cast<std::int64_t>(s.storage.size());
            for (std::size_t done = 0; done < size;) {
                const std::int64_t at = offset + static_cast<std::int64_t>(done);
                const std::int64_t unit = at / kUnit, within = at % kUnit;
                const auto n2 = std::min<std::size_t>(size - done, static_cast<std::size_t>(kUnit - within));
                // After a wrap the map still points at the old address, so an overwritten unit is
                // read without an error but holds the newer data.
                auto it = n->units.find(unit);
                if (it == n->units.end())
                    std::memset(data + done, 0, n2);
                else
                    std::memcpy(data + done, s.storage.data() + (it->second + within) % real, n2);
                done += n2;
            }
            return static_cast<int>(size);
        };
        o.statfs = [](const char*, struct statvfs* st) -> int {
            State& s = state();
            std::lock_guard lock(s.mutex);
            std::memset(st, 0, sizeof *st);
            st->f_bsize = st->f_frsize = 4096;
            st->f_blocks = static_cast<fsblkcnt_t>(s.claimed / 4096);
            // Free space follows the claimed size as well, and drops by 16 blocks of 4096 for each
            // new unit.
            st->f_bfree = st->f_bavail = static_cast<fsblkcnt_t>((s.claimed - s.allocated) / 4096);
            st->f_namemax = 255;
            return 0;
        };
        // Nothing is left to push out, since write has copied the data to the storage before it
        // returns.
        o.fsync = [](const char*, int, fuse_file_info*) -> int { return 0; };
        o.flush = [](const char*, fuse_file_info*) -> int { return 0; };
        return o;
    }();
    return ops;
}

} // namespace
#endif

WrappingVolume::WrappingVolume(std::int64_t claimedBytes, std::int64_t realBytes)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.claimed = claimedBytes;
    s.storage.assign(static_cast<std::size_t>(realBytes), 0);
    State::Node root;
    root.folder = true;
    root.inode = 1;
    s.nodes["/"] = root;
    // Needs state_ to be set already, because mountPoint() asks it for the folder.
    fs::create_directories(mountPoint());
#ifdef VELMORA_HAVE_FUSE3
    if (!fs::exists("/dev/fuse")) {
        s.whyNot = "no /dev/fuse";
        return;
    }
    char name[] = "wrapping-volume";
    char* argv[] = {name};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    s.fuse = fuse_new(&args, &operations(), sizeof(fuse_operations), &s);
    fuse_opt_free_args(&args);
    if (!s.fuse || fuse_mount(s.fuse, mountPoint().c_str()) != 0) {
        s.whyNot = "FUSE mounts are not permitted here";
        if (s.fuse)
            fuse_destroy(s.fuse);
        // A null handle tells the destructor that there is nothing to unmount or destroy.
        s.fuse = nullptr;
        return;
    }
    s.mounted = true;
    // Started last, once State is filled in. From here on the handlers may run at the same time as
    // the test.
    s.loop = std::thread([fuse = s.fuse] { fuse_loop(fuse); });
#else
    s.whyNot = "built without libfuse3";
#endif
}

WrappingVolume::~WrappingVolume() {
#ifdef VELMORA_HAVE_FUSE3
    State& s = *state_;
    if (s.fuse) {
        // The order matters: ask the loop to end, unmount to wake it, join the thread, and only
        // then destroy the handle the loop was using. The join must also come before State is
        // destroyed, because destroying a joinable std::thread ends the program.
        fuse_exit(s.fuse);
        fuse_unmount(s.fuse); // ends the loop's wait for the kernel
        if (s.loop.joinable())
            s.loop.join();
        fuse_destroy(s.fuse);
    }
#endif
}

bool WrappingVolume::ok() const {
    return state_->mounted;
}
const std::string& WrappingVolume::whyNot() const {
    return state_->whyNot;
}
fs::path WrappingVolume::mountPoint() const {
    return state_->dir.path() / "wrapping";
}

} // namespace VelmoraTest
