#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>

#include "tests/support/TempDir.h"

struct sd_bus;
struct sd_bus_vtable;

namespace VelmoraTest {

// A dbus-daemon of the test's own, on a socket in a temporary folder, where fake system
// services (systemd, polkit) can take their well-known names. `ok()` is false with `whyNot()`
// naming what is missing where dbus-daemon cannot run; tests then skip.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return pid_ > 0; }
    const std::string& whyNot() const { return whyNot_; }
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
    std::string whyNot_;
};

// Serves one object under a well-known name on a bus, on a thread of its own, until destroyed.
// The vtable's handlers run on that thread.
class BusService {
public:
    BusService(const std::string& address, const std::string& name, const std::string& path,
               const std::string& interface, const sd_bus_vtable* vtable, void* userData);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

private:
    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace VelmoraTest
