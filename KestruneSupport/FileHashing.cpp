#include "KestruneSupport/FileHashing.h"

#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace KestruneSupport {

namespace {

// Hashing reads in pieces that stay in the processor's cache between the read and the hash.
constexpr std::size_t kHashChunk = 256 << 10;

// Finishes a digest and gives it in lower-case hex.
std::string finalHex(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i)
        hex += fmt::format("{:02x}", md[i]);
    return hex;
}

} // namespace

std::array<std::uint8_t, 32> sha256Digest(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> md{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
    return md;
}

std::string sha256Hex(std::span<const std::uint8_t> data) {
    const auto md = sha256Digest(data);
    std::string out;
    out.reserve(md.size() * 2);
    for (std::uint8_t b : md)
        out += fmt::format("{:02x}", b);
    return out;
}

std::string sha256HexOfFile(const fs::path& path, std::uint64_t offset, std::int64_t length) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throwFileError("Cannot open", path, errno);
    return sha256HexOfDescriptor(fd.get(), offset, length, path);
}

std::string sha256HexOfDescriptor(int fd, std::uint64_t offset, std::int64_t length,
                                  const fs::path& forMessage, std::span<const std::uint8_t> before) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    if (!before.empty())
        EVP_DigestUpdate(ctx.get(), before.data(), before.size());
    // Filled by each read before it is hashed: a zeroed buffer would only cost a pass over it.
    const auto buf = std::make_unique_for_overwrite<char[]>(kHashChunk);
    std::uint64_t remaining = length < 0 ? UINT64_MAX : static_cast<std::uint64_t>(length);
    while (remaining > 0) {
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, kHashChunk));
        ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwFileError("Cannot read", forMessage, errno);
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
        remaining -= static_cast<std::uint64_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return finalHex(ctx.get());
}

StretchHashes sha256OfStretches(int fd, std::span<const std::uint64_t> lengths, const fs::path& forMessage,
                                std::span<const std::uint8_t> overlay, std::uint64_t overlayAt) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kHashChunk);
    const std::uint64_t overlayEnd = overlayAt + overlay.size();
    StretchHashes out;
    std::uint64_t at = 0;
    for (const std::uint64_t length : lengths) {
        EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
        for (std::uint64_t left = length; left > 0;) {
            const ssize_t n =
                ::pread(fd, buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kHashChunk)),
                        static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throwFileError("Cannot read", forMessage, errno);
            if (n == 0)
                throwFileError("File ended early while hashing", forMessage, EIO);
            const std::uint64_t end = at + static_cast<std::uint64_t>(n);
            const std::uint64_t from = std::max(at, overlayAt), to = std::min(end, overlayEnd);
            if (from < to)
                std::memcpy(buf.get() + (from - at), overlay.data() + (from - overlayAt),
                            static_cast<std::size_t>(to - from));
            EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
            left -= static_cast<std::uint64_t>(n);
            at = end;
        }
        out.push_back({length, finalHex(ctx.get())});
    }
    return out;
}

namespace {

// Hashes pieces in the order they are handed over, on a thread of its own, so that hashing one
// piece overlaps reading, writing and reading back the next. A piece's memory must stay as it is
// until `hashed()` counts it; the digest is the same as hashing them one after the other here.
class HashBehind {
public:
    HashBehind() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
        thread_ = std::thread([this] { run(); });
    }
    ~HashBehind() { stop(); }
    HashBehind(const HashBehind&) = delete;
    HashBehind& operator=(const HashBehind&) = delete;

    void hash(const std::uint8_t* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        pieces_.emplace_back(data, size);
        changed_.notify_all();
    }
    // Waits until at least `count` pieces are hashed.
    void awaitHashed(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return hashed_ >= count; });
    }
    std::string finish() {
        stop();
        return finalHex(ctx_.get());
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !pieces_.empty() || stopping_; });
            if (pieces_.empty())
                return;
            const auto [data, size] = pieces_.front();
            lock.unlock();
            EVP_DigestUpdate(ctx_.get(), data, size);
            lock.lock();
            pieces_.pop_front();
            ++hashed_;
            changed_.notify_all();
        }
    }
    // Hashes what was handed over, then ends the thread.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<const std::uint8_t*, std::size_t>> pieces_;
    std::uint64_t hashed_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

std::string copyFileRangeHashed(int in, std::uint64_t offset, std::uint64_t length, int out,
                                const fs::path& forMessage) {
    const off_t start = ::lseek(out, 0, SEEK_CUR);
    if (start < 0)
        throwFileError("Cannot write", forMessage, errno);
    // Pieces small enough to stay in the processor's cache from the read through the hash, the
    // write and the comparison. The hash of a piece is taken on another thread while the next
    // pieces are read, written and read back (hashing takes as long as the rest): a few pieces
    // are in flight, each kept until it is hashed.
    constexpr std::size_t kPieces = 4;
    const auto pieces = std::make_unique_for_overwrite<std::uint8_t[]>(kPieces * kHashChunk);
    const auto back = std::make_unique_for_overwrite<std::uint8_t[]>(kHashChunk);
    HashBehind hash;
    auto at = static_cast<std::uint64_t>(start);
    // The new file is flushed before it is placed. Handing what is written so far to the disk as
    // the copy goes on lets the disk write while this process reads and hashes, so that the flush
    // waits for the last stretch only instead of the whole file: the bytes are the same.
    auto handedToDisk = at;
    constexpr std::uint64_t kWriteBehind = 4 << 20;
    for (std::uint64_t piece = 0; length > 0;) {
        if (piece >= kPieces)
            hash.awaitHashed(piece - kPieces + 1);
        std::uint8_t* const buf = pieces.get() + (piece % kPieces) * kHashChunk;
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(length, kHashChunk));
        if (preadFully(in, static_cast<std::int64_t>(offset), std::span(buf, size)) != size) {
            if (errno != 0)
                throwFileError("Cannot read", forMessage, errno);
            throwFileError("File ended early while copying", forMessage, EIO);
        }
        hash.hash(buf, size);
        ++piece;
        writeAll(out, buf, size, forMessage);
        if (preadFully(out, static_cast<std::int64_t>(at), std::span(back.get(), size)) != size ||
            std::memcmp(back.get(), buf, size) != 0)
            throwFileError("The copy reads back other bytes than were written to", forMessage, EIO);
        offset += size;
        at += size;
        length -= size;
        if (at - handedToDisk >= kWriteBehind || length == 0) {
            // Only a request to start writing: a failure here shows again in the flush that must
            // follow, which reports it.
            (void)::sync_file_range(out, static_cast<off_t>(handedToDisk),
                                    static_cast<off_t>(at - handedToDisk), SYNC_FILE_RANGE_WRITE);
            handedToDisk = at;
        }
    }
    return hash.finish();
}

} // namespace KestruneSupport
