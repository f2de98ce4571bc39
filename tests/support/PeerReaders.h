#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

// What other programs read from a file's tags: mutagen (through the system Python), TagLib (linked
// in) and ffprobe. A tag writer is judged by them: everything a write does not change must read back
// the same in each, and the audio must be untouched.
namespace VelmoraTest {

// One peer's reading of a file, "key" → "value": every frame or item with every field (pictures and
// other binary values as SHA-256; text encodings left out, since they are no value). Keys start
// with the peer's name ("mutagen.", "taglib.", "ffprobe."). MP3 files are read as ID3, every other
// file as MP4. A peer that fails to read the file shows that as "<peer>.error".
using TagView = std::map<std::string, std::string>;
TagView mutagenView(const std::filesystem::path& file);
TagView taglibView(const std::filesystem::path& file);
TagView ffprobeView(const std::filesystem::path& file); // format tags and chapters
TagView peerView(const std::filesystem::path& file);    // all three

// The keys whose values differ between two readings, or that only one of them has, sorted.
std::vector<std::string> differingKeys(const TagView& before, const TagView& after);

// Reads `file` with every peer, runs `change` and reads it again. Every key outside `mayDiffer` that
// reads differently afterwards is a test failure (shown with both values), and so is a change of
// the audio payload. Returns the reading after the change.
TagView expectOnlyKeysChange(const std::filesystem::path& file, std::vector<std::string> mayDiffer,
                             const std::function<void()>& change);

// The audio payload: for an MP3 every byte after the ID3v2 tag, for an MP4 file every sample of its
// sound track, as a SHA-256.
std::string audioHash(const std::filesystem::path& file);

} // namespace VelmoraTest
