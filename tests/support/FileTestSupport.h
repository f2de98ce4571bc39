#pragma once

#include <filesystem>
#include <set>
#include <string>

// Looking at what a test left on disk.
namespace VelmoraTest {

// The names in a folder (not recursive), hidden ones included.
std::set<std::string> folderNames(const std::filesystem::path& folder);
// A whole file as text; throws when it cannot be read.
std::string readText(const std::filesystem::path& file);

} // namespace VelmoraTest
