#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

// Looking at what a test left on disk.
namespace VelmoraTest {

// The names in a folder (not recursive), hidden ones included.
std::set<std::string> folderNames(const std::filesystem::path& folder);
// A whole file as text; throws when it cannot be read.
std::string readText(const std::filesystem::path& file);

// File names (without extension) an old collection holds that are no plain text: Latin-1, bytes
// of no encoding at all, and a line feed. `kind` says which, for the test's trace.
struct ByteName {
    const char* kind;
    std::string stem;
};
const std::vector<ByteName>& byteNames();

// The checked-in fixtures folder (tests/fixtures) and the checkout's root. Only this file pair is
// built with the checkout's paths, so everything else compiles the same in any clone.
std::filesystem::path fixturesDir();
std::filesystem::path sourceDir();

} // namespace VelmoraTest
