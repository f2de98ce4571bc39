#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace VelmoraTest {

// A fresh ext4 volume of `bytes` on a loop device, mounted in a temporary folder and taken
// down again on destruction. `ok()` is false (with `whyNot()` naming what is missing) where
// the machine has no loop devices or may not mount; tests then skip.
class LoopMount {
public:
    explicit LoopMount(std::int64_t bytes);
    ~LoopMount();
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    bool ok() const { return mounted_; }
    const std::string& whyNot() const { return whyNot_; }
    const std::filesystem::path& mountPoint() const { return mountPoint_; }
    // A folder outside the volume, for link targets.
    std::filesystem::path outside() const { return dir_.path() / "outside"; }

private:
    TempDir dir_;
    std::filesystem::path mountPoint_;
    std::string device_;
    bool mounted_ = false;
    std::string whyNot_;
};

} // namespace VelmoraTest

// Skips the test, naming what is missing, when a test volume could not be set up.
#define VELMORA_REQUIRE_VOLUME(volume)                                                                       \
    if (!(volume).ok())                                                                                      \
    GTEST_SKIP() << (volume).whyNot()
