/*
 * Maps errno values to phrases for the user, merging codes that mean the same to them: an
 * exhausted quota, for instance, reads as a full disk.
 */
#include "KestruneSupport/FileErrorText.h"

#include <cerrno>

namespace KestruneSupport {

std::string fileErrorSummary(int errorNumber) {
    switch (errorNumber) {
    case ENOSPC:
    case EDQUOT:
        return "the disk is full";
    case EROFS:
        return "the disk is read-only";
    case EACCES:
    case EPERM:
        return "you are not allowed to change the file or its folder";
    case ENOENT:
    case ENOTDIR:
        return "the file or its folder is no longer there";
    case ENODEV:
    case ENXIO:
        return "the disk is no longer connected";
    case EIO:
        return "the disk reported a read or write error";
    case EEXIST:
        return "a file with that name is already there";
    case ENAMETOOLONG:
        return "the name is too long for the disk";
    case EBUSY:
    case ETXTBSY:
        return "another program is using it";
    default:
        break;
    }
    // Catches every number not listed above, 0 included, so the caller always has a phrase to
    // show.
    return "the file could not be read or written (the details are in the debug log)";
}

} // namespace KestruneSupport
