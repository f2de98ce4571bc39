/*
 * Turns a folder into a small byte record and finds the folder again from it. Creating a reference
 * resolves the path, notes device and inode, and looks up the mount that holds the folder to add a
 * filesystem UUID and the path below the mount point. Resolving parses the record and tries the
 * old path with its old identity first, then mounts with the same UUID, then whatever folder now
 * has the old path. Render and parse must agree on field order and widths, because stored
 * references outlive the process.
 */
#include "KestruneCore/Services/Folders/FolderReference.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace KestruneCore {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'L', 'F', 'R'};
constexpr std::uint8_t kVersion = 1;

// Writes the low byte first whatever the machine's byte order: 258 becomes 2, 1 and six zeros.
void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A four-byte length, low byte first, comes before the raw bytes, with no terminator: "/a" is
// stored as 2, 0, 0, 0 and its two characters.
void putString(std::vector<std::uint8_t>& out, const std::string& s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), s.begin(), s.end());
}

// A cursor over the record. pos never passes the end, so the size minus pos cannot wrap. After a
// failed read the cursor may already be past a string's length field, so the caller must give up.
struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;

    bool u8(std::uint8_t& v) {
        if (bytes.size() - pos < 1)
            return false;
        v = bytes[pos++];
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (bytes.size() - pos < 8)
            return false;
        v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(bytes[pos + static_cast<std::size_t>(i)]) << (8 * i);
        pos += 8;
        return true;
    }
    bool string(std::string& s) {
        if (bytes.size() - pos < 4)
            return false;
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= static_cast<std::uint32_t>(bytes[pos + static_cast<std::size_t>(i)]) << (8 * i);
        pos += 4;
        // Compares the length with what is left instead of adding it to pos, so a huge length
        // cannot overflow the sum.
        if (bytes.size() - pos < n)
            return false;
        s.assign(reinterpret_cast<const char*>(bytes.data() + pos), n);
        pos += n;
        return true;
    }
};

// mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string unescapeMountField(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs three characters after the backslash. For \040 the value grows 0, 4, 32, which is
        // a space; a sequence that is not octal is copied unchanged.
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool ok = true;
            for (int k = 1; k <= 3; ++k) {
                char c = s[i + static_cast<std::size_t>(k)];
                if (c < '0' || c > '7') {
                    ok = false;
                    break;
                }
                v = v * 8 + (c - '0');
            }
            if (ok) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Follows symbolic links, and fills out only when the result is true.
bool isDirectory(const std::filesystem::path& p, struct stat* out = nullptr) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (out)
        *out = st;
    return true;
}

// Whether `path` lies at or below `mountPoint`, component-wise.
bool isInside(const std::string& path, const std::string& mountPoint) {
    // The root needs its own case: the test below would look for a slash at index 1 of /home and
    // find an h.
    if (mountPoint == "/")
        return true;
    if (path.compare(0, mountPoint.size(), mountPoint) != 0)
        return false;
    // The character after the prefix must be a slash, so /mnt/ab does not count as inside /mnt/a.
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

} // namespace

std::vector<MountedVolume> SystemMountTable::mounts() const {
    // Filesystem UUIDs by the device number of their block device.
    std::map<dev_t, std::string> uuidByDevice;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/disk/by-uuid", ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat st;
        // The entries are links, and stat follows them to the block device; st_rdev is that
        // device's own number, where st_dev would be that of the filesystem holding the node.
        if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            uuidByDevice.emplace(st.st_rdev, it->path().filename().string());
    }
    std::vector<MountedVolume> result;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, majorMinor, root, mountPoint;
        // Splitting at whitespace works because blanks inside a field are escaped; the mount point
        // is unescaped only afterwards.
        if (!(fields >> id >> parent >> majorMinor >> root >> mountPoint))
            continue;
        MountedVolume entry;
        entry.mountPoint = unescapeMountField(mountPoint);
        unsigned major = 0, minor = 0;
        if (std::sscanf(majorMinor.c_str(), "%u:%u", &major, &minor) == 2) {
            auto it = uuidByDevice.find(makedev(major, minor));
            // A bind mount of a subfolder has another root than "/", and paths below it do not
            // start at the filesystem's root, so it gets no UUID.
            if (it != uuidByDevice.end() && root == "/")
                entry.filesystemUUID = it->second;
        }
        // Mounts without a UUID stay in the list, because create must still see them as the
        // innermost mount of a folder.
        result.push_back(std::move(entry));
    }
    return result;
}

// The order is magic, version, device, inode, path, UUID flag, UUID, path in filesystem. The path
// "/a" without a UUID takes 5 + 16 + 6 + 1 + 4 + 4 = 36 bytes.
std::vector<std::uint8_t> FolderBookmark::render() const {
    std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
    out.push_back(kVersion);
    putU64(out, device);
    putU64(out, inode);
    putString(out, path);
    out.push_back(filesystemUUID ? 1 : 0);
    putString(out, filesystemUUID.value_or(""));
    putString(out, pathInFilesystem);
    return out;
}

std::optional<FolderBookmark> FolderBookmark::parse(std::span<const std::uint8_t> bytes) {
    // The length test comes first, so that the magic and the version byte can be read.
    if (bytes.size() < 5 || std::memcmp(bytes.data(), kMagic, 4) != 0 || bytes[4] != kVersion)
        return std::nullopt;
    Reader r{bytes, 5};
    FolderBookmark b;
    std::uint8_t hasUUID = 0;
    std::string uuid;
    // Reads in the order render writes and stops at the first failure. Leftover bytes, a flag
    // above 1, or UUID text without its flag also reject the record.
    if (!r.u64(b.device) || !r.u64(b.inode) || !r.string(b.path) || !r.u8(hasUUID) || !r.string(uuid) ||
        !r.string(b.pathInFilesystem) || r.pos != bytes.size() || hasUUID > 1 || (!hasUUID && !uuid.empty()))
        return std::nullopt;
    if (hasUUID)
        b.filesystemUUID = std::move(uuid);
    if (b.path.empty() || b.path.front() != '/')
        return std::nullopt;
    return b;
}

FolderReferences::FolderReferences(std::shared_ptr<const MountTable> mountTable)
    : mountTable_(std::move(mountTable)) {}

// Built on first use and kept until the program ends, so callers may hold a reference without
// owning it.
const FolderReferences& FolderReferences::system() {
    static const FolderReferences instance;
    return instance;
}

std::vector<std::uint8_t> FolderReferences::create(const std::filesystem::path& folder) const {
    std::error_code ec;
    // Resolves symbolic links and dots, so the stored path can be compared with mount points and
    // still names the folder if a link changes later.
    std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
    struct stat st;
    if (ec || !isDirectory(canonical, &st))
        throw FolderReferenceError(
            fmt::format("The folder {} does not exist or is not a folder", folder.string()));
    if (::access(canonical.c_str(), R_OK | X_OK) != 0)
        throw FolderReferenceError(fmt::format("The folder {} cannot be read", folder.string()));

    FolderBookmark b;
    b.path = canonical.string();
    b.device = static_cast<std::uint64_t>(st.st_dev);
    b.inode = static_cast<std::uint64_t>(st.st_ino);
    const MountedVolume* best = nullptr;
    // Held in a variable because best points into it.
    const auto mounts = mountTable_->mounts();
    for (const auto& m : mounts)
        if (isInside(b.path, m.mountPoint.string()) &&
            (!best || m.mountPoint.string().size() >= best->mountPoint.string().size()))
            best = &m;
    if (best && best->filesystemUUID) {
        b.filesystemUUID = best->filesystemUUID;
        const std::string mp = best->mountPoint.string();
        // For /media/usb/jazz on /media/usb, the text from index 11 is "jazz". When the folder is
        // the mount point itself, min keeps the start at the end of the string, giving an empty
        // path instead of an exception.
        b.pathInFilesystem =
            mp == "/" ? b.path.substr(1) : b.path.substr(std::min(b.path.size(), mp.size() + 1));
    }
    return b.render();
}

FolderReferences::Resolved FolderReferences::resolve(std::span<const std::uint8_t> bytes) const {
    auto b = FolderBookmark::parse(bytes);
    if (!b)
        throw FolderReferenceError("The folder reference is damaged or of an unknown kind");
    struct stat st;
    const bool atPath = isDirectory(b->path, &st);
    // Both numbers must match, since inode numbers are unique only within one filesystem.
    if (atPath && static_cast<std::uint64_t>(st.st_dev) == b->device &&
        static_cast<std::uint64_t>(st.st_ino) == b->inode)
        return {b->path, false};
    if (b->filesystemUUID) {
        for (const auto& m : mountTable_->mounts()) {
            if (m.filesystemUUID != b->filesystemUUID)
                continue;
            // Joining an empty path would add a trailing slash, so the mount point is used as it
            // is.
            std::filesystem::path candidate =
                b->pathInFilesystem.empty() ? m.mountPoint : m.mountPoint / b->pathInFilesystem;
            // The old path is skipped here because it already failed the identity test; it remains
            // the last resort below.
            if (candidate.string() != b->path && isDirectory(candidate))
                return {candidate, true};
        }
    }
    // A folder is there, but with another device or inode; marking it stale lets the caller renew
    // the bytes.
    if (atPath)
        return {b->path, true};
    throw FolderReferenceError(fmt::format("The folder {} can no longer be found", b->path));
}

bool FolderReferences::startAccess(const std::filesystem::path& folder) const {
    return ::access(folder.c_str(), R_OK | X_OK) == 0;
}

// The access check opens nothing, so there is nothing to release.
void FolderReferences::stopAccess(const std::filesystem::path&) const {}

} // namespace KestruneCore
