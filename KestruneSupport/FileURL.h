#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace KestruneSupport {

// "file:///Music/A%20B.mp3": the absolute file URL of a path, with every byte outside the URL
// path characters percent-encoded (paths are bytes, so any byte survives the round trip).
std::string fileURLString(const std::filesystem::path& absolutePath);

// The path of a "file://" URL (empty or "localhost" host); nullopt for anything else, for a
// relative path, or for a malformed or NUL percent escape.
std::optional<std::filesystem::path> pathFromFileURLString(std::string_view url);

} // namespace KestruneSupport
