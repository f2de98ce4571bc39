#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "KestruneCore/Models/USB/FormatHelperProtocol.h"
#include "KestruneCore/Services/USB/DeviceLayer.h"
#include "VelmoraFormatHelper/DiskTools.h"
#include "VelmoraFormatHelper/HelperLog.h"

namespace VelmoraFormatHelper {

// The tools the helper runs, by fixed path, and how long each may take.
struct DiskToolPaths {
    std::string sfdisk = "/usr/sbin/sfdisk";
    std::string mkfsVfat = "/usr/sbin/mkfs.vfat";
    std::string mkfsExfat = "/usr/sbin/mkfs.exfat";
};
struct DiskToolTimeLimits {
    std::chrono::milliseconds partition = std::chrono::seconds(60);
    std::chrono::milliseconds mkfs = std::chrono::minutes(10);
};

// A request the helper refuses before any tool touches the disk; the message is the reply's.
class ValidationFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Answers the two requests. For a format: the request check (disk name, the drive rules, 4Kn
// with FAT32, the volume name, the cluster size), every field before the disk is touched, unmounting without
// force, the disk opened exclusively, one MBR partition at sector 2048 written by sfdisk, the kernel made to
// see it, mkfs, and the new MBR and boot sector read back and verified. For a verify: the same disk checks,
// then the read-back alone. Every request gets exactly one reply; refusals carry their reason. Requests on
// different disks may run at the same time; a second request for a disk already being formatted is refused.
class FormatHelperService {
public:
    struct Environment {
        KestruneCore::DeviceLayer& devices;
        DiskNodes& nodes;
        HelperLog& log;
        DiskToolPaths tools = {};
        DiskToolTimeLimits limits = {};
    };
    explicit FormatHelperService(Environment environment);

    // `callerUnchanged` is asked right before the first change to the disk: false (the caller
    // exited, or its pid now names another process) ends the request untouched.
    KestruneCore::FormatResult format(const KestruneCore::FormatRequest& request,
                                      const std::function<bool()>& callerUnchanged);
    KestruneCore::VerificationResult verify(const KestruneCore::VerifyRequest& request);

    // The disk checks, in order: name, drive rules, 4Kn with FAT32 (`target` set for a format).
    // Throws ValidationFailure.
    void validateRequest(const std::string& name, std::optional<KestruneCore::FilesystemArg> target);

    static KestruneCore::FormatResult replyFailure(const std::string& message);
    static KestruneCore::VerificationResult verificationFailure(const std::string& message);

private:
    KestruneCore::FormatResult formatClaimed(const KestruneCore::FormatRequest& request,
                                             const std::string& label,
                                             const std::function<bool()>& callerUnchanged);
    void unmountAll(const std::string& name);
    std::uint32_t deviceLayerBlockSize(const std::string& name);

    Environment env_;
    std::mutex devicesMutex_; // the device layer is not made for concurrent callers
    std::mutex claimsMutex_;
    std::set<std::string> claimed_;
};

} // namespace VelmoraFormatHelper
