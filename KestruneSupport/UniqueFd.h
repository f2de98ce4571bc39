/*
 * Holds a descriptor that has one owner at a time: moves go through release(), which leaves -1
 * behind, and closing goes through reset(), so a moved-from object closes nothing.
 */
#pragma once

#include <cerrno>
#include <unistd.h>

namespace KestruneSupport {

// Owns one file descriptor and closes it when it goes (close errors have nobody to tell).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // Without this test a self-move would be release() followed by reset() on the same object.
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            // close() may change errno; restoring it lets a caller report an earlier failure after
            // a guard has gone.
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace KestruneSupport
