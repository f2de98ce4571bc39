#pragma once

#include <filesystem>
#include <memory>
#include <string>

// Real filesystems for tests that need a second filesystem, a full or read-only one, or FAT-like
// name rules. Each is mounted on a folder the test owns and unmounted on destruction. Mounting
// needs privileges and kernel support the machine may lack: the factories return nullptr and
// put the reason into `whyNot`, so the test can skip with a message naming what is missing.
namespace VelmoraTest {

class ScratchMount {
public:
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    const std::filesystem::path& path() const { return mountPoint_; }

    // A tmpfs of `sizeBytes` at `mountPoint` (created when missing). `readOnly` mounts it read-only
    // after `prepare` has filled it (remount), so the test can put files into it first.
    static std::unique_ptr<ScratchMount> tmpfs(const std::filesystem::path& mountPoint, std::size_t sizeBytes,
                                               std::string& whyNot);
    // Remounts this tmpfs read-only.
    bool remountReadOnly(std::string& whyNot);

    // A fresh exFAT image on a loop device, mounted through exfat-fuse (the way a USB stick is
    // reached without the kernel's exfat driver).
    static std::unique_ptr<ScratchMount> exfatFuse(const std::filesystem::path& mountPoint,
                                                   const std::filesystem::path& image, std::string& whyNot);

private:
    ScratchMount() = default;
    std::filesystem::path mountPoint_;
    std::string loopDevice_;
    bool fuse_ = false;
};

} // namespace VelmoraTest
