#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace VelmoraTest {

// A fresh folder under the process-private temporary directory, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& dir);

// Runs a shell command (stdout and stderr discarded unless captured); returns its exit status.
int runCommand(const std::string& command);
// Runs a command and returns its standard output.
std::string captureCommand(const std::string& command, int* status = nullptr);
// Single-quotes a path or text for the shell.
std::string shellQuote(const std::string& text);

} // namespace VelmoraTest
