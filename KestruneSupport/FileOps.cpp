/*
 * Wraps POSIX file calls so that their failures surface as exceptions carrying the errno and the
 * path, with throwFileError choosing the type. preadFully instead returns a short count and leaves
 * the reason in errno, and filesExist takes a failed stat as absence. The functions share no
 * state; only the temporary folder is remembered between calls, in statics guarded by a mutex.
 */
#include "KestruneSupport/FileOps.h"

#include "KestruneSupport/UniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace KestruneSupport {

FileOpError::FileOpError(std::string message, int errorNumber, fs::path path)
    : std::runtime_error(std::move(message)), errno_(errorNumber), path_(std::move(path)) {}

void throwFileError(const std::string& what, const fs::path& path, int err) {
    std::string msg = fmt::format("{} \"{}\": {}", what, path.string(), std::strerror(err));
    if (err == EEXIST)
        throw FileExistsError(msg, err, path);
    if (err == EACCES || err == EPERM || err == EROFS)
        throw FilePermissionError(msg, err, path);
    throw FileOpError(msg, err, path);
}

std::vector<std::uint8_t> readFile(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throwFileError("Cannot open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throwFileError("Cannot read", path, errno);
    std::vector<std::uint8_t> out;
    // The size is only a hint for the allocation. The loop below reads until read returns 0, so a
    // file that grows meanwhile, or one that reports size 0 but has content, is still read whole.
    if (S_ISREG(st.st_mode))
        out.reserve(static_cast<size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwFileError("Cannot read", path, errno);
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void writeAll(int fd, const void* data, std::size_t size, const fs::path& forMessage) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwFileError("Cannot write", forMessage, errno);
        }
        // A write may take only part of the data: if 60 of 100 bytes went out, the next round
        // writes the remaining 40 from p + 60.
        p += n;
        size -= static_cast<size_t>(n);
    }
}

std::size_t preadFully(int fd, std::int64_t offset, std::span<std::uint8_t> into) {
    if (offset < 0) {
        errno = EINVAL;
        return 0;
    }
    std::size_t done = 0;
    int error = 0;
    while (done < into.size()) {
        const ssize_t n = ::pread(fd, into.data() + done, into.size() - done,
                                  static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // Set last, so that a full read or the end of the file reports 0 even when an interrupted call
    // had set errno on the way.
    errno = error;
    return done;
}

std::vector<bool> filesExist(std::size_t count, const std::function<const std::string&(std::size_t)>& path) {
    // One char per path, because vector<bool> packs neighbouring elements into shared words and
    // threads writing them at once would race.
    std::vector<char> exists(count, 0);
    auto check = [&](std::size_t begin, std::size_t end) {
        struct stat st;
        for (std::size_t i = begin; i < end; ++i)
            exists[i] = ::stat(path(i).c_str(), &st) == 0 ? 1 : 0;
    };
    constexpr std::size_t perThread = 4096;
    // Rounded up and capped at 4: up to 4096 paths stay on the calling thread, while 10000 give 3
    // threads with a step of 3334, covering 0-3334, 3334-6668 and 6668-10000.
    const std::size_t threads = std::min<std::size_t>(4, (count + perThread - 1) / perThread);
    if (threads <= 1) {
        check(0, count);
    } else {
        std::vector<std::thread> workers;
        const std::size_t step = (count + threads - 1) / threads;
        for (std::size_t t = 1; t < threads; ++t)
            workers.emplace_back(check, t * step, std::min(count, (t + 1) * step));
        // The calling thread takes the first block itself, so one worker fewer is started.
        check(0, std::min(count, step));
        for (auto& w : workers)
            w.join();
    }
    return std::vector<bool>(exists.begin(), exists.end());
}

fs::path privateTemporaryDirectory() {
    static std::mutex mutex;
    static fs::path dir;
    std::lock_guard lock(mutex);
    // A folder that was deleted while the process runs is replaced by a new one.
    if (!dir.empty() && fs::is_directory(dir))
        return dir;
    fs::path base;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt && ::access(rt, W_OK) == 0)
        base = rt;
    else
        base = fs::temp_directory_path();
    std::string templ = (base / "velmora-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
        throwFileError("Cannot create private temporary folder in", base, errno);
    dir = templ; // mkdtemp creates it with mode 0700
    // Nothing in it outlives the process (fallbacks that use it are announced as not
    // durable), so it goes at exit instead of piling up in the shared temporary folder.
    std::atexit([] {
        // Exit handlers run in reverse order of registration, and the static path was constructed
        // before this one was registered, so it is still alive here.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    return dir;
}

} // namespace KestruneSupport
