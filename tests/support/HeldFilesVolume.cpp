/*
 * Serves a small in-memory, read-only file system through FUSE in which an open blocks until the
 * test releases it. FUSE worker threads run the handlers while the test's threads add files, count
 * waiting opens and release them; both sides meet in State, under its mutex and condition
 * variable. An open counts itself in and sleeps, and a release counts the sleepers out and raises
 * the file's generation to let them go. Where no mount can be made, the object still exists and
 * only records the reason.
 */
#include "tests/support/HeldFilesVolume.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/TempDir.h"

#ifdef VELMORA_HAVE_FUSE3
// Must stand before the include, because fuse.h picks the interface it declares from this value.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#endif

namespace fs = std::filesystem;

namespace VelmoraTest {

// Shared by the test's threads and the FUSE workers: the file table, the counts and `closing` are
// read and changed under `mutex`, and `changed` is signalled when one of them could end a wait.
struct HeldFilesVolume::State {
    TempDir dir;
    std::string whyNot;
    bool mounted = false;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    struct File {
        std::uint64_t inode = 0;
        std::string content;
        // Raised by each release; a waiting open goes once it differs from what it saw on arrival.
        std::uint64_t generation = 0;
        std::size_t waiting = 0;
    };
    std::map<std::string, File> files; // "/name" -> file
    // Total over all files, changed together with each file's own count.
    std::size_t waiting = 0;
    bool closing = false;
#ifdef VELMORA_HAVE_FUSE3
    struct fuse* fuse = nullptr;
#endif
    std::thread loop;

    fs::path mountPoint() const {
        return dir.path() / "held";
    }
};

#ifdef VELMORA_HAVE_FUSE3
namespace {

using State = HeldFilesVolume::State;

// Works only inside a handler, since FUSE supplies the context for the request being served on
// that thread.
State& state() {
    return *static_cast<State*>(fuse_get_context()->private_data);
}

// Whether the thread has a SIGKILL pending, as every thread of a process that ends has: the kernel
// waits for the answer to a request the volume already holds even then, so the volume answers it.
bool beingKilled(pid_t thread) {
    std::ifstream status("/proc/" + std::to_string(thread) + "/status");
    if (!status)
        return true; // gone already
    // The masks in /proc use bit n-1 for signal n, so SIGKILL, which is 9, is 0x100.
    constexpr unsigned long long kKill = 1ULL << (SIGKILL - 1);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            if (std::stoull(line.substr(7), nullptr, 16) & kKill)
                return true;
    return false;
}

const fuse_operations& operations() {
    static const fuse_operations ops = [] {
        fuse_operations o{};
        o.init = [](fuse_conn_info*, fuse_config* cfg) -> void* {
            cfg->use_ino = 1;
            cfg->direct_io = 1;
            // With no caching the kernel asks again each time, so a file added after a failed
            // lookup is found at once.
            cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 0;
            // FUSE takes this result as the new private data; returning null would leave state()
            // without its object.
            return fuse_get_context()->private_data;
        };
        o.getattr = [](const char* path, struct stat* st, fuse_file_info*) -> int {
            State& s = state();
            std::lock_guard lock(s.mutex);
            std::memset(st, 0, sizeof *st);
            if (std::strcmp(path, "/") == 0) {
                st->st_ino = 1;
                st->st_mode = S_IFDIR | 0755;
                st->st_nlink = 2;
                return 0;
            }
            auto it = s.files.find(path);
            if (it == s.files.end())
                return -ENOENT;
            st->st_ino = it->second.inode;
            st->st_mode = S_IFREG | 0444;
            st->st_nlink = 1;
            st->st_size = static_cast<off_t>(it->second.content.size());
            return 0;
        };
        o.readdir = [](const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                       fuse_readdir_flags) -> int {
            State& s = state();
            std::lock_guard lock(s.mutex);
            if (std::strcmp(path, "/") != 0)
                return -ENOTDIR;
            fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
            fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
            // Keys start with "/", which a directory entry must not contain, so the first
            // character is skipped.
            for (const auto& [name, file] : s.files)
                fill(buffer, name.c_str() + 1, nullptr, 0, fuse_fill_dir_flags{});
            return 0;
        };
        o.open = [](const char* path, fuse_file_info* fi) -> int {
            fi->direct_io = 1;
            State& s = state();
            std::unique_lock lock(s.mutex);
            auto it = s.files.find(path);
            if (it == s.files.end())
                return -ENOENT;
            // The reference stays valid while the lock is given up in the wait, because a map does
            // not move its entries when others are added.
            State::File& file = it->second;
            // Two opens that arrive at generation 0 both go when a release makes it 1; a later
            // open notes 1 and waits for 2.
            const std::uint64_t arrived = file.generation;
            ++file.waiting;
            ++s.waiting;
            // Wakes a test that sits in awaitWaiting for this open to arrive.
            s.changed.notify_all();
            const pid_t opener = fuse_get_context()->pid;
            // A kill of the opener does not signal the condition variable, so the wait wakes every
            // 20 ms to look for one. The mutex is free while it sleeps, which lets other requests
            // be answered.
            while (!s.changed.wait_for(lock, std::chrono::milliseconds(20),
                                       [&] { return s.closing || file.generation != arrived; })) {
                if (beingKilled(opener)) {
                    // No release has counted this open out, so it does so itself; on the normal
                    // way out the counts are already settled.
                    --file.waiting;
                    --s.waiting;
                    return -EINTR;
                }
            }
            return 0;
        };
        o.read = [](const char* path, char* data, size_t size, off_t offset, fuse_file_info*) -> int {
            State& s = state();
            std::lock_guard lock(s.mutex);
            auto it = s.files.find(path);
            if (it == s.files.end())
                return -ENOENT;
            const std::string& content = it->second.content;
            // Zero bytes means end of file. Otherwise the size is cut to what is left: 10 bytes of
            // content read from offset 8 give 2, whatever the buffer size.
            if (offset >= static_cast<off_t>(content.size()))
                return 0;
            size = std::min(size, content.size() - static_cast<std::size_t>(offset));
            std::memcpy(data, content.data() + offset, size);
            return static_cast<int>(size);
        };
        return o;
    }();
    return ops;
}

} // namespace
#endif

HeldFilesVolume::HeldFilesVolume() : state_(std::make_unique<State>()) {
    State& s = *state_;
    fs::create_directories(s.mountPoint());
#ifdef VELMORA_HAVE_FUSE3
    if (!fs::exists("/dev/fuse")) {
        s.whyNot = "no /dev/fuse";
        return;
    }
    char name[] = "held-files-volume";
    char* argv[] = {name};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    s.fuse = fuse_new(&args, &operations(), sizeof(fuse_operations), &s);
    fuse_opt_free_args(&args);
    if (!s.fuse || fuse_mount(s.fuse, s.mountPoint().c_str()) != 0) {
        s.whyNot = "FUSE mounts are not permitted here";
        // A handle can exist although the mount failed; it is destroyed here and set to null so
        // that the destructor leaves it alone.
        if (s.fuse)
            fuse_destroy(s.fuse);
        s.fuse = nullptr;
        return;
    }
    s.mounted = true;
    // Several threads: each held open keeps one busy while the others answer the rest.
    s.loop = std::thread([fuse = s.fuse] { fuse_loop_mt(fuse, 0); });
#else
    s.whyNot = "built without libfuse3";
#endif
}

HeldFilesVolume::~HeldFilesVolume() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        // Set under the mutex, so an open cannot miss it between testing its condition and going
        // to sleep.
        s.closing = true;
        s.waiting = 0;
    }
    s.changed.notify_all();
#ifdef VELMORA_HAVE_FUSE3
    if (s.fuse) {
        // The held opens must be let go before this point: the join waits for the loop, whose
        // workers would otherwise still be asleep in the open handler. The handle is destroyed
        // last because the loop uses it until it ends.
        fuse_exit(s.fuse);
        fuse_unmount(s.fuse); // ends the loop's wait for the kernel
        if (s.loop.joinable())
            s.loop.join();
        fuse_destroy(s.fuse);
    }
#endif
}

bool HeldFilesVolume::ok() const {
    return state_->mounted;
}

const std::string& HeldFilesVolume::whyNot() const {
    return state_->whyNot;
}

fs::path HeldFilesVolume::add(const std::string& name, const std::string& content) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    State::File file;
    // The root directory has inode 1, so the first file gets 2, the next 3.
    file.inode = s.files.size() + 2;
    file.content = content;
    s.files["/" + name] = std::move(file);
    return s.mountPoint() / name;
}

std::size_t HeldFilesVolume::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting;
}

bool HeldFilesVolume::awaitWaiting(std::size_t count, std::chrono::milliseconds limit) const {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // Too many opens also end the wait, but the result is then false: with a count of 2 and three
    // waiting it returns false at once, without using up the limit.
    return s.changed.wait_for(lock, limit, [&] { return s.waiting >= count; }) && s.waiting == count;
}

bool HeldFilesVolume::release(const fs::path& file) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    // Only the last part of the path is looked at, so the bare name works as well as the path that
    // add returned.
    auto it = s.files.find("/" + file.filename().string());
    if (it == s.files.end() || it->second.waiting == 0)
        return false;
    // Counted out here, not when the opener wakes, so that a test's next count is never stale.
    s.waiting -= it->second.waiting;
    it->second.waiting = 0;
    ++it->second.generation;
    s.changed.notify_all();
    return true;
}

} // namespace VelmoraTest
