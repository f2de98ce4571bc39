#pragma once

#include <chrono>
#include <string>

namespace VelmoraTest {

// An X server of the test's own (Xvfb) with no window manager, and the two things a window manager
// does that a test needs: seeing a top-level window by its title, and asking it to close the way the
// close button of its title bar does (WM_DELETE_WINDOW). `ok()` is false (with `whyNot()`) where Xvfb
// cannot start.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const std::string& screen = "1280x800x24");
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool ok() const { return !name_.empty(); }
    const std::string& whyNot() const { return whyNot_; }
    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }

    // Waits until a top-level window with this title is shown; false after `limit`.
    bool awaitWindow(const std::string& title, std::chrono::milliseconds limit) const;
    // Sends the close request to every top-level window with this title; false when there is none.
    bool requestClose(const std::string& title) const;

private:
    int server_ = -1; // pid
    std::string name_;
    std::string whyNot_;
};

} // namespace VelmoraTest
