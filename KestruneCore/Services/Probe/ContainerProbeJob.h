#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Models/AudioCodec.h"
#include "KestruneCore/Models/FileFingerprint.h"
#include "KestruneSupport/EventChannel.h"

namespace KestruneCore {

// One probed file: its container, or why it could not be read.
struct ContainerProbeOutcome {
    FileFingerprint file;
    ContainerKind kind = ContainerKind::unknown;
    std::optional<std::string> failure;
    bool stalled = false; // given up on after the stall limit
};
using ContainerProbeChannel = KestruneSupport::EventChannel<ContainerProbeOutcome>;

// Reads the containers of a list of files, one after the other, on a thread of the job's own, and
// sends one outcome per file; the channel finishes after the last one.
//
// A read that has not returned after `stallLimit` (a hung mount, a sleeping disk) is given up on:
// its file gets the failure "the file did not answer within N seconds", the rest are read on a
// fresh thread, and whatever the stuck read returns later is dropped. Its thread is never joined,
// so neither the job's owner nor the program's exit waits for it. Cancelling the channel stops the
// job before its next file.
class ContainerProbeJob {
public:
    // The container a file's first bytes show; nullopt when they show none; throws (with the reason
    // for the user) when the file cannot be read.
    using Probe = std::function<std::optional<ContainerKind>(const std::string& path)>;

    static std::shared_ptr<ContainerProbeChannel> start(std::vector<FileFingerprint> files, Probe probe,
                                                        std::chrono::milliseconds stallLimit);
    // The standard probe: anything but a regular file fails with its kind ("it is a FIFO").
    static std::optional<ContainerKind> probeFile(const std::string& path);
};

} // namespace KestruneCore
