#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace KestruneCore {

// One mounted filesystem as the folder references need it.
struct MountedVolume {
    std::filesystem::path mountPoint;
    std::optional<std::string> filesystemUUID;

    bool operator==(const MountedVolume&) const = default;
};

// The mount table, behind an interface so that tests can describe drives that come and go.
class MountTable {
public:
    virtual ~MountTable() = default;
    virtual std::vector<MountedVolume> mounts() const = 0;
};

// /proc/self/mountinfo, with filesystem UUIDs from /dev/disk/by-uuid.
class SystemMountTable : public MountTable {
public:
    std::vector<MountedVolume> mounts() const override;
};

// The content of a folder reference's bytes: where the folder was, which inode it was, and where
// it lies on its filesystem, so that it can be found again when the drive is mounted elsewhere.
struct FolderBookmark {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::optional<std::string> filesystemUUID;
    std::string pathInFilesystem; // relative to the mount point; meaningful with a UUID

    std::vector<std::uint8_t> render() const;
    // nullopt for bytes that are not a folder reference of a known version.
    static std::optional<FolderBookmark> parse(std::span<const std::uint8_t> bytes);

    bool operator==(const FolderBookmark&) const = default;
};

class FolderReferenceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stands in for security-scoped bookmarks. A reference is stale when its path now names another
// folder (another device or inode), or when the folder was found again through its filesystem UUID
// under a new mount point; the caller then renews the bytes. Access is a readability check only.
class FolderReferences {
public:
    explicit FolderReferences(
        std::shared_ptr<const MountTable> mountTable = std::make_shared<SystemMountTable>());
    virtual ~FolderReferences() = default;

    // Throws FolderReferenceError when the path is not a readable folder.
    std::vector<std::uint8_t> create(const std::filesystem::path& folder) const;

    struct Resolved {
        std::filesystem::path path;
        bool isStale = false;
    };
    // Throws FolderReferenceError for damaged bytes or a folder that cannot be found.
    Resolved resolve(std::span<const std::uint8_t> bytes) const;

    virtual bool startAccess(const std::filesystem::path& folder) const;
    virtual void stopAccess(const std::filesystem::path& folder) const;

    static const FolderReferences& system();

private:
    std::shared_ptr<const MountTable> mountTable_;
};

} // namespace KestruneCore
