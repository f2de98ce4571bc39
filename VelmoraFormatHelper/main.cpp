// velmora-format-helper: the root daemon that formats USB sticks for Velmora. systemd starts it
// on the first connection to its socket. It reads no arguments, no variables and no
// configuration: where the program lives and the hash it must have are fixed when it is built.

#include <csignal>
#include <cstring>
#include <iostream>
#include <sys/socket.h>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include "KestruneCore/Services/USB/UdevDeviceLayer.h"
#include "VelmoraFormatHelper/ClientCheck.h"
#include "VelmoraFormatHelper/DiskTools.h"
#include "VelmoraFormatHelper/FormatHelperService.h"
#include "VelmoraFormatHelper/HelperLog.h"
#include "VelmoraFormatHelper/HelperServer.h"
#include "VelmoraFormatHelper/PolkitAuthority.h"

using namespace VelmoraFormatHelper;

int main() {
    // A client that hangs up early must cost a failed write, not the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    const int count = sd_listen_fds(1);
    if (count != 1 || sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
        const std::string why =
            count < 0 ? fmt::format("cannot read the sockets passed by systemd: {}", std::strerror(-count))
            : count == 0
                ? std::string(
                      "no socket was passed (LISTEN_FDS is not set for this process); the helper "
                      "runs only when systemd starts it through org.velmora.Velmora.FormatHelper.socket")
            : count > 1 ? fmt::format("systemd passed {} sockets; the helper takes exactly one", count)
                        : std::string("the socket systemd passed is not a listening Unix stream socket");
        std::cerr << "velmora-format-helper: " << why << '\n';
        return 1;
    }

    JournalHelperLog log;
    KestruneCore::UdevDeviceLayer devices;
    KernelDiskNodes nodes(log);
    PolkitAuthority authority;
    ClientCheck check({VELMORA_INSTALLED_PROGRAM, VELMORA_RECORDED_PROGRAM_HASH}, authority, log);
    FormatHelperService service({devices, nodes, log});
    HelperServer server(SD_LISTEN_FDS_START, check, service, log);
    server.run();
    return 0;
}
