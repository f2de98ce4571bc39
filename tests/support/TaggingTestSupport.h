#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneCore/Services/Tagging/TagWriter.h"
#include "KestruneSupport/DebugLog.h"
#include "tests/support/TempDir.h"

// Helpers for the tag-writing tests: a private folder with its own debug log and backup store,
// generated audio in the three writable formats, and independent ways to look into what was written.
namespace VelmoraTest {

// A temporary folder with a debug log and a backup store of its own (never the user's).
class TaggingSandbox {
public:
    TaggingSandbox();

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
    KestruneSupport::DebugLog& log() { return *log_; }
    std::shared_ptr<KestruneCore::TagBackupStore> backups() const { return backups_; }
    // The log's lines, each without its time stamp ("[category] message | fields"); only those of
    // one category when it is given.
    std::vector<std::string> logLines(const std::string& category = "") const;
    // The ".bak" files in the backup folder.
    std::vector<std::filesystem::path> backupFiles() const;

private:
    TempDir dir_;
    std::unique_ptr<KestruneSupport::DebugLog> log_;
    std::shared_ptr<KestruneCore::TagBackupStore> backups_;
};

// The tag writer for a kind of makeTaggable ("mp3", "flac", "m4a", "alac", "m4b").
std::unique_ptr<KestruneCore::TagWriter> makeWriter(const std::string& kind,
                                                    std::shared_ptr<KestruneCore::TagBackupStore> backups);

// A two-tone stereo signal (or white noise, which does not compress) in one of the writable
// formats, made by ffmpeg: "mp3", "m4a" (AAC), "alac" (ALAC in .m4a), "m4b" (AAC) and "flac";
// or in one whose tags are not written: "ogg", "opus", "wav" and "aiff". Extra ffmpeg output
// options (metadata) may be given.
std::filesystem::path makeTaggable(const std::filesystem::path& dir, const std::string& kind,
                                   const std::string& extraArgs = "", double seconds = 3.0,
                                   bool noise = false);

// The decoded audio (16-bit PCM as ffmpeg decodes it) hashed with SHA-256.
std::string decodedAudioHash(const std::filesystem::path& file);

// A Vorbis comment payload made byte by byte, independently of the code under test.
std::vector<std::uint8_t> vorbisPayload(const std::string& vendor, const std::vector<std::string>& comments);
// Replaces the Vorbis comment block of a FLAC file with `payload` (inserted after STREAMINFO when
// there is none), keeping every other block and the audio frames.
void setFLACVorbisBlock(const std::filesystem::path& file, const std::vector<std::uint8_t>& payload);

// A tmpfs mounted on an empty folder for the life of the object (size and "ro" in `options`).
// `unavailable()` says why it could not be mounted (no privilege to mount here); tests skip then.
class ScopedTmpfs {
public:
    ScopedTmpfs(const std::filesystem::path& mountPoint, const std::string& options);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    const std::string& unavailable() const { return unavailable_; }
    // Makes the mount read-only from now on; false when the kernel refuses.
    bool remountReadOnly();

private:
    std::filesystem::path mountPoint_;
    std::string unavailable_;
    bool mounted_ = false;
};

// Runs `work` in a child process traced at every rename-family system call (rename, renameat,
// renameat2, linkat): the entry and the exit of each is one event, numbered from 0. The child is
// killed with SIGKILL at event `killAt` (never, when it is past the last). Returns the number of
// events the child reached.
int runKilledAtRenameEvent(const std::function<void()>& work, int killAt);

// Sets an environment variable for the life of the object and puts the old value back after.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Runs a python3 script (the system interpreter, which has mutagen) with the file as sys.argv[1];
// returns its standard output. Throws std::runtime_error when it fails.
std::string runPython(const std::string& script, const std::filesystem::path& file);
// "key=value" lines parsed into a multimap-like list, in order.
std::vector<std::pair<std::string, std::string>> keyValueLines(const std::string& text);

} // namespace VelmoraTest
