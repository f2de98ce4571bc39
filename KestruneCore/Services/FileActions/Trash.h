#pragma once

#include <filesystem>
#include <sys/types.h>

namespace KestruneCore {

// The freedesktop.org Trash. A file on the filesystem of the user's data folder goes to the home
// trash, $XDG_DATA_HOME/Trash; a file on another filesystem goes to that filesystem's own trash at
// its top folder: $topdir/.Trash/$uid when .Trash is a sticky folder and not a symbolic link, else
// $topdir/.Trash-$uid. Files are never copied between filesystems to reach a trash: a filesystem
// without a usable trash refuses the file and nothing is deleted. Every trashed file gets its
// .trashinfo (original path and deletion time) before it moves, so file managers and trash-cli
// list and restore it.
class Trash {
public:
    struct Environment {
        std::filesystem::path dataHome; // absolute
        uid_t uid = 0;
    };

    // $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; the real user id.
    static Environment currentEnvironment();

    Trash() : Trash(currentEnvironment()) {}
    explicit Trash(Environment environment) : environment_(std::move(environment)) {}

    // Moves the file (or symbolic link, or folder) into its filesystem's trash under a name
    // free there and returns its path in the trash's "files" folder. Throws FileOpError when
    // the item is missing, its filesystem has no usable trash, or the move fails; nothing is
    // deleted then.
    std::filesystem::path moveToTrash(const std::filesystem::path& item) const;

    // The trash folder (holding "files" and "info") for an item, created when missing. Throws
    // FileOpError as above.
    std::filesystem::path trashFolderFor(const std::filesystem::path& item) const;

private:
    struct Location {
        std::filesystem::path folder;
        // Paths in .trashinfo are relative to this folder for a per-mount trash, absolute for
        // the home trash (empty base).
        std::filesystem::path pathBase;
    };
    Location locate(const std::filesystem::path& item) const;

    Environment environment_;
};

} // namespace KestruneCore
