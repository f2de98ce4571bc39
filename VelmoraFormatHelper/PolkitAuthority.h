#pragma once

#include <chrono>
#include <string>

#include "VelmoraFormatHelper/ClientCheck.h"

namespace VelmoraFormatHelper {

// polkit's CheckAuthorization over sd-bus, for a unix-process subject (pid, start time, uid),
// allowing user interaction: the caller's authentication agent asks for the administrator's
// password. A fresh bus connection per check: the daemon keeps nothing between requests.
class PolkitAuthority : public Authority {
public:
    // An empty address means the system bus.
    explicit PolkitAuthority(std::string busAddress = {},
                             std::chrono::seconds timeLimit = std::chrono::seconds(300));
    bool checkAuthorization(const ProcessSubject& subject, const std::string& actionID) override;

private:
    std::string busAddress_;
    std::chrono::seconds timeLimit_;
};

} // namespace VelmoraFormatHelper
