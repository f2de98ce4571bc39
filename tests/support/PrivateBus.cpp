/*
 * Runs a dbus-daemon as a child process and serves objects on it under well-known names. The
 * PrivateBus constructor writes a configuration, forks and waits until the daemon prints its
 * address. That address goes to a BusService, which opens its own connection and handles its
 * traffic on a thread. Check ok() before using the address: it is empty when the start failed.
 */
#include "tests/support/PrivateBus.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

namespace VelmoraTest {

PrivateBus::PrivateBus() {
    if (runCommand("command -v dbus-daemon >/dev/null") != 0) {
        whyNot_ = "dbus-daemon is not installed (package dbus)";
        return;
    }
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << (dir_.path() / "bus").string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    int out[2];
    // Close-on-exec keeps both pipe ends out of the daemon; the copy that dup2 makes as its stdout
    // does not inherit the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        whyNot_ = std::string("pipe failed: ") + std::strerror(errno);
        return;
    }
    const std::string configArg = "--config-file=" + config.string();
    const pid_t pid = ::fork();
    // If exec fails, _exit ends the child without running the test program's exit handlers or
    // flushing its copied buffers.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // Its complaints about fd limits in a container are noise; a failed start shows as no address.
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(devNull, STDERR_FILENO);
        ::execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile",
                 "--print-address=1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        whyNot_ = "fork failed";
        return;
    }
    // The address line is the daemon's signal that it listens.
    std::string line;
    char c = 0;
    // If the daemon dies early, read returns 0 and the line stays empty. This works because the
    // parent has closed its own write end; with that open the read would block forever.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    if (line.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        whyNot_ = "dbus-daemon did not start";
        return;
    }
    // Set last, since ok() and the destructor go by pid_; the failure paths above have already
    // reaped their child.
    pid_ = pid;
    address_ = line;
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

BusService::BusService(const std::string& address, const std::string& name, const std::string& path,
                       const std::string& interface, const sd_bus_vtable* vtable, void* userData) {
    // Each step runs only while rc is not negative, so the first error reaches the check below.
    // The object is added before the name is requested, so that whoever sees the name finds the
    // object behind it.
    int rc = sd_bus_new(&bus_);
    if (rc >= 0)
        rc = sd_bus_set_address(bus_, address.c_str());
    if (rc >= 0)
        rc = sd_bus_set_bus_client(bus_, 1);
    if (rc >= 0)
        rc = sd_bus_start(bus_);
    if (rc >= 0)
        rc = sd_bus_add_object_vtable(bus_, nullptr, path.c_str(), interface.c_str(), vtable, userData);
    if (rc >= 0)
        rc = sd_bus_request_name(bus_, name.c_str(), 0);
    if (rc < 0) {
        // The destructor does not run when a constructor throws, so the connection is released
        // here.
        sd_bus_flush_close_unref(bus_);
        throw std::runtime_error("cannot serve " + name + " on the test bus: " + std::strerror(-rc));
    }
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            const int r = sd_bus_process(bus_, nullptr);
            // A positive result means something was processed and more may be queued, so it goes
            // round again without waiting.
            if (r > 0)
                continue;
            if (r < 0)
                break;
            sd_bus_wait(bus_, 50'000); // wakes for traffic; the bound only lets it see stop_
        }
    });
}

BusService::~BusService() {
    stop_.store(true);
    // The thread uses bus_, so it must have ended before the connection is released.
    thread_.join();
    sd_bus_flush_close_unref(bus_);
}

} // namespace VelmoraTest
