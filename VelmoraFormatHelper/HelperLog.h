#pragma once

#include <string_view>

namespace VelmoraFormatHelper {

// Where the helper's diagnostic lines go: the system journal in the daemon, a recorder in
// tests. Writing never fails towards the caller.
class HelperLog {
public:
    virtual ~HelperLog() = default;
    virtual void write(std::string_view message) = 0;
};

// journald, under the helper's identifier with CATEGORY=registration; standard error where no
// journald listens (a container), since sd-journal drops such lines without a word.
class JournalHelperLog : public HelperLog {
public:
    JournalHelperLog();
    void write(std::string_view message) override;

private:
    bool journal_;
};

} // namespace VelmoraFormatHelper
