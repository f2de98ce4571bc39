#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KestruneSupport/UniqueFd.h"
#include "VelmoraFormatHelper/ClientCheck.h"
#include "VelmoraFormatHelper/FormatHelperService.h"
#include "VelmoraFormatHelper/HelperLog.h"

namespace VelmoraFormatHelper {

// The helper's listener: accepts connections on the socket systemd passed, checks each caller
// before reading anything from it, then reads one request, answers it once and closes. Each
// connection runs on a thread of its own. A malformed, oversized, cut short or late request is
// refused with a reply that says why; only a caller that sent nothing gets none.
class HelperServer {
public:
    struct Options {
        std::chrono::milliseconds requestTimeLimit = std::chrono::seconds(10);
        std::chrono::milliseconds replyTimeLimit = std::chrono::seconds(10);
        // Connections served at once; more are closed at once (every one may wait on polkit).
        int maxConnections = 16;
    };

    HelperServer(int listenFd, ClientCheck& check, FormatHelperService& service, HelperLog& log,
                 Options options);
    HelperServer(int listenFd, ClientCheck& check, FormatHelperService& service, HelperLog& log)
        : HelperServer(listenFd, check, service, log, Options()) {}
    ~HelperServer();
    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;

    // Accepts until stop(); returns once every connection has been answered.
    void run();
    // Any thread.
    void stop();

    // One connection from accept to close.
    void serveConnection(KestruneSupport::UniqueFd connection);

    // The reply bytes for one request: the encoded result, or empty when encoding failed. A
    // request that cannot be decoded gets a refusal (a verification failure when it asks for a
    // verify, a format failure otherwise) that names an unknown filesystem value or says what
    // was wrong.
    static std::string answer(FormatHelperService& service, std::string_view request,
                              const std::function<bool()>& callerUnchanged, HelperLog& log);

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapFinished(bool all);

    int listenFd_;
    ClientCheck& check_;
    FormatHelperService& service_;
    HelperLog& log_;
    Options options_;
    KestruneSupport::UniqueFd stopFd_;
    std::vector<Worker> workers_;
};

} // namespace VelmoraFormatHelper
