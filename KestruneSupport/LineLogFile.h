#pragma once

#include <filesystem>
#include <string_view>

namespace KestruneSupport {

// The file of an append-only text log, under a name no earlier file holds: "<stem>.log", else
// "<stem>-2.log", "<stem>-3.log" and so on. Each name is claimed with O_EXCL and never through a
// symbolic link, so a second launch or scan within the same second never empties the first one's
// file. The owner formats the lines and serialises the calls.
class LineLogFile {
public:
    LineLogFile() = default; // no file
    // Claims the first free name in `directory`, which must exist. When the folder refuses the
    // file, isOpen() is false and path() names the refused file; when every name is taken, path()
    // is empty as well.
    LineLogFile(const std::filesystem::path& directory, std::string_view stem, unsigned mode);
    ~LineLogFile();
    LineLogFile(LineLogFile&& other) noexcept;
    LineLogFile& operator=(LineLogFile&& other) noexcept;

    bool isOpen() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

    // Appends the whole text. A log cannot report its own failure anywhere, so false only tells the
    // caller that this text is lost; the next append tries again.
    bool append(std::string_view text);
    // Forces what was appended to storage; false when the file refused.
    bool sync();

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

} // namespace KestruneSupport
