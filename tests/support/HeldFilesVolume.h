#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace VelmoraTest {

// A mounted volume whose files cannot be opened until the test lets them go, as on a stalled
// network mount: an open() of one of its files waits in the kernel until `release` is called for
// that file; later opens wait again; listing the volume does not. Lets a test hold a reader in flight
// at a point it chooses.
// As on a hard network mount, no signal ends the wait except the one that ends the process: an
// opener being killed (its process exiting) gets EINTR, so a process stuck here can still end.
// Built on FUSE; `ok()` is false (with `whyNot()`) where FUSE is missing or mounts are refused.
class HeldFilesVolume {
public:
    HeldFilesVolume();
    ~HeldFilesVolume(); // lets every waiting open go, then unmounts
    HeldFilesVolume(const HeldFilesVolume&) = delete;
    HeldFilesVolume& operator=(const HeldFilesVolume&) = delete;

    bool ok() const;
    const std::string& whyNot() const;

    // Adds a read-only file with these bytes and returns its path on the volume.
    std::filesystem::path add(const std::string& name, const std::string& content);
    // Opens waiting now, over all files.
    std::size_t waiting() const;
    // Waits until `count` opens wait (never fewer leave meanwhile, unless their process ends: only
    // `release` lets them go);
    // false after `limit`.
    bool awaitWaiting(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Lets the opens waiting on `file` now go; false when none was waiting.
    bool release(const std::filesystem::path& file);

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace VelmoraTest
