/*
 * Makes audio files for the tag tests and gives them ways to check or disturb what a writer does.
 * ffmpeg generates the audio, and hashing the decoded samples separates a tag change from a change
 * of sound. Vorbis payloads and FLAC metadata are put together here byte by byte. The scoped types
 * change a mount or a variable when constructed and undo it when destroyed. A forking runner kills
 * work at a chosen rename step, so a test can look at the files left behind.
 */
#include "tests/support/TaggingTestSupport.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "KestruneCore/Services/Tagging/Writers/FLACTagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/M4ATagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/MP3TagWriter.h"
#include "KestruneSupport/FileHashing.h"
#include "tests/support/AudioFixtures.h"

namespace fs = std::filesystem;

namespace VelmoraTest {

TaggingSandbox::TaggingSandbox() {
    // The log is made first because the store is built from it. Members go in reverse order, so
    // the sandbox lets go of the store before the log.
    log_ = std::make_unique<KestruneSupport::DebugLog>(
        KestruneSupport::DebugLog::Options{dir_ / "Logs", {}, false});
    backups_ = std::make_shared<KestruneCore::TagBackupStore>(dir_ / "TagBackups", *log_);
}

std::vector<std::string> TaggingSandbox::logLines(const std::string& category) const {
    std::ifstream in(log_->fileURL());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        // Cuts through the first "] ", which leaves "[category] ..." when a bracketed stamp leads
        // the line. A line without that mark is kept whole.
        auto bracket = line.find("] ");
        line = bracket == std::string::npos ? line : line.substr(bracket + 2);
        if (category.empty() || line.starts_with("[" + category + "]"))
            out.push_back(line);
    }
    return out;
}

std::vector<fs::path> TaggingSandbox::backupFiles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(backups_->rootDir()))
        if (e.path().extension() == ".bak")
            out.push_back(e.path());
    return out;
}

std::unique_ptr<KestruneCore::TagWriter> makeWriter(const std::string& kind,
                                                    std::shared_ptr<KestruneCore::TagBackupStore> backups) {
    if (kind == "mp3")
        return std::make_unique<KestruneCore::MP3TagWriter>(backups);
    if (kind == "flac")
        return std::make_unique<KestruneCore::FLACTagWriter>(backups);
    // Any other kind ends up here: "m4a", "alac" and "m4b" differ in codec or extension but share
    // the MP4 container.
    return std::make_unique<KestruneCore::M4ATagWriter>(backups);
}

fs::path makeTaggable(const fs::path& dir, const std::string& kind, const std::string& extraArgs,
                      double seconds, bool noise) {
    struct Kind {
        const char* name;
        const char* extension;
        const char* args;
    };
    static const Kind kinds[] = {
        {"mp3", "mp3", "-c:a libmp3lame -b:a 128k"},
        {"m4a", "m4a", "-c:a aac -b:a 128k"},
        {"alac", "m4a", "-c:a alac -sample_fmt s16p"},
        {"m4b", "m4b", "-c:a aac -b:a 96k -f ipod"},
        {"flac", "flac", "-c:a flac -sample_fmt s16"},
        // Formats whose tags are not written, for the paths that leave them out.
        {"ogg", "ogg", "-c:a libvorbis"},
        {"opus", "opus", "-c:a libopus -b:a 64k -ar 48000"},
        {"wav", "wav", "-c:a pcm_s16le"},
        {"aiff", "aiff", "-c:a pcm_s16be"},
    };
    for (const auto& k : kinds) {
        if (kind != k.name)
            continue;
        AudioSpec audio;
        audio.seconds = seconds;
        audio.signal = noise ? "anoisesrc=color=white:amplitude=0.5:sample_rate={rate}"
                             : "aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s={rate}";
        audio.outputArgs = std::string(k.args) + " " + extraArgs;
        return makeAudio(dir / (std::string(k.name) + "." + k.extension), audio);
    }
    throw std::invalid_argument("no such taggable kind: " + kind);
}

std::string decodedAudioHash(const fs::path& file) {
    TempDir tmp;
    auto raw = tmp / "decoded.s16";
    // -map 0:a leaves cover pictures out, and raw s16le has no header or tags, so files with the
    // same samples hash alike whatever their metadata.
    runFFmpeg("-i " + shellQuote(file.string()) + " -map 0:a -f s16le -c:a pcm_s16le " +
              shellQuote(raw.string()));
    return KestruneSupport::sha256HexOfFile(raw);
}

std::vector<std::uint8_t> vorbisPayload(const std::string& vendor, const std::vector<std::string>& comments) {
    std::vector<std::uint8_t> out;
    // Lengths and the comment count are 32-bit little-endian: 300 is 0x12C and becomes 2C 01 00
    // 00.
    const auto le32 = [&](std::size_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    le32(vendor.size());
    out.insert(out.end(), vendor.begin(), vendor.end());
    le32(comments.size());
    for (const auto& c : comments) {
        le32(c.size());
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

void setFLACVorbisBlock(const fs::path& file, const std::vector<std::uint8_t>& payload) {
    const auto bytes = readBytes(file);
    if (bytes.size() < 4 || std::string(bytes.begin(), bytes.begin() + 4) != "fLaC")
        throw std::runtime_error("not a FLAC file: " + file.string());
    struct Block {
        std::uint8_t type;
        std::vector<std::uint8_t> payload;
    };
    std::vector<Block> blocks;
    std::size_t at = 4;
    bool last = false;
    while (!last) {
        // A block header is one byte of flag and type, then a three-byte big-endian length. 84 00
        // 01 02 means last block, type 4, 258 payload bytes, so `at` moves on by 262.
        last = (bytes.at(at) & 0x80) != 0;
        const std::size_t len =
            std::size_t(bytes.at(at + 1)) << 16 | std::size_t(bytes.at(at + 2)) << 8 | bytes.at(at + 3);
        blocks.push_back({static_cast<std::uint8_t>(bytes[at] & 0x7F),
                          std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(at) + 4,
                                                    bytes.begin() + static_cast<long>(at + 4 + len))});
        at += 4 + len;
    }
    bool placed = false;
    for (auto& b : blocks)
        if (b.type == 4) {
            b.payload = payload;
            placed = true;
        }
    if (!placed)
        blocks.insert(blocks.begin() + 1, Block{4, payload});
    std::vector<std::uint8_t> out = {'f', 'L', 'a', 'C'};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto n = blocks[i].payload.size();
        // The last-block flag is worked out anew because an inserted block may now be the final
        // one. The length has three bytes, so a payload must stay under 16 MiB.
        out.push_back(static_cast<std::uint8_t>(blocks[i].type | (i + 1 == blocks.size() ? 0x80 : 0)));
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), blocks[i].payload.begin(), blocks[i].payload.end());
    }
    // After the loop `at` is the first byte past the metadata, so the audio frames are copied
    // unchanged.
    out.insert(out.end(), bytes.begin() + static_cast<long>(at), bytes.end());
    writeBytes(file, out);
}

ScopedTmpfs::ScopedTmpfs(const fs::path& mountPoint, const std::string& options) : mountPoint_(mountPoint) {
    fs::create_directories(mountPoint_);
    if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, options.c_str()) != 0)
        unavailable_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    else
        mounted_ = true;
}

// The lazy unmount detaches the folder even while files on it are still open.
ScopedTmpfs::~ScopedTmpfs() {
    if (mounted_)
        ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

bool ScopedTmpfs::remountReadOnly() {
    // Linux refuses this while a file on the mount is open for writing, so close such files first.
    return ::mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

namespace {

bool isRenameFamily(std::uint64_t nr) {
    switch (nr) {
#ifdef SYS_rename
    case SYS_rename:
#endif
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_linkat:
        return true;
    default:
        return false;
    }
}

} // namespace

// For work with one rename, event 0 is before the kernel does it and event 1 just after: killAt 0
// returns 1, killAt 1 returns 2, and killAt 9 lets the work finish and also returns 2. The work
// runs in a forked copy, so its changes to memory do not reach the caller, and threads it starts
// are not traced.
int runKilledAtRenameEvent(const std::function<void()>& work, int killAt) {
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        try {
            work();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0); // no exit handlers: the parent's state is not the child's to tear down
    }
    // The child's own SIGSTOP is what this wait catches, so the trace options are in place before
    // the work begins. EXITKILL ends the child if the tracer dies.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int events = 0;
    bool inRename = false;
    long signal = 0;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, child, nullptr, signal);
        signal = 0;
        if (::waitpid(child, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status))
            break;
        // TRACESYSGOOD sets bit 0x80 in system call stops, which tells them from a plain SIGTRAP.
        if (WIFSTOPPED(status) && WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status); // a real signal: deliver it
            continue;
        }
        __ptrace_syscall_info info{};
        ::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info);
        bool event = false;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && isRenameFamily(info.entry.nr))
            event = inRename = true;
        else if (info.op == PTRACE_SYSCALL_INFO_EXIT && inRename) {
            // The exit stop's information carries no call number, so inRename remembers what the
            // entry saw.
            event = true;
            inRename = false;
        }
        if (event && events++ == killAt) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
    }
    return events;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate getenv's pointer. An unset
    // variable leaves old_ empty, so the destructor unsets it again.
    if (const char* old = std::getenv(name))
        old_ = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::string runPython(const std::string& script, const fs::path& file) {
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    int status = 0;
    // stderr is folded in, so a failing script's traceback ends up in the exception text.
    std::string out = captureCommand(
        python + " -c " + shellQuote(script) + " " + shellQuote(file.string()) + " 2>&1", &status);
    if (status != 0)
        throw std::runtime_error("python script failed: " + out);
    return out;
}

std::vector<std::pair<std::string, std::string>> keyValueLines(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=' only: "a=b=c" gives "a" and "b=c". A line without one becomes a
        // key with an empty value.
        auto eq = line.find('=');
        if (eq == std::string::npos)
            out.emplace_back(line, "");
        else
            out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

} // namespace VelmoraTest
