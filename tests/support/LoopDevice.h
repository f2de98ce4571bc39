#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace VelmoraTest {

// A loop device over (part of) an image file, detached on destruction. Machines without loop
// devices make `ok()` false with `whyNot()` naming what is missing.
class LoopDevice {
public:
    struct Options {
        std::uint64_t offset = 0;
        std::uint64_t sizeLimit = 0; // 0: to the end of the file
        std::uint32_t sectorSize = 512;
    };
    LoopDevice(const std::filesystem::path& image, Options options);
    explicit LoopDevice(const std::filesystem::path& image) : LoopDevice(image, Options()) {}
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool ok() const { return !node_.empty(); }
    const std::string& whyNot() const { return whyNot_; }
    const std::filesystem::path& node() const { return node_; }
    // "loop3"
    std::string name() const { return node_.filename().string(); }

private:
    std::filesystem::path node_;
    std::string whyNot_;
};

// A sparse image file of `bytes`.
void makeSparseImage(const std::filesystem::path& image, std::uint64_t bytes);

} // namespace VelmoraTest
