#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace VelmoraTest {

// A mounted volume that behaves like a counterfeit stick: it reports `claimedBytes` of space
// but stores data in `realBytes`, so once more than that has been written new data lands on
// top of the oldest (the storage wraps around). Nothing is cached by the kernel: every read
// reaches the storage. Built on FUSE; `ok()` is false (with `whyNot()`) where FUSE is missing.
class WrappingVolume {
public:
    WrappingVolume(std::int64_t claimedBytes, std::int64_t realBytes);
    ~WrappingVolume();
    WrappingVolume(const WrappingVolume&) = delete;
    WrappingVolume& operator=(const WrappingVolume&) = delete;

    bool ok() const;
    const std::string& whyNot() const;
    std::filesystem::path mountPoint() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace VelmoraTest
