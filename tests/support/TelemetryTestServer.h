#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KestruneSupport/Json.h"
#include "tests/support/TempDir.h"

namespace VelmoraTest {

// The loopback HTTPS stand-in for the web service (scripts/telemetry-test-server) in its
// command mode: 127.0.0.1 only, a certificate authority of its own made per run with openssl,
// trusted by clients only through caFile(). Routes are scripted per test; every request is
// recorded with its method, path, query, headers (lower-case names) and body.
class TelemetryTestServer {
public:
    // Empty when python3 and openssl are at hand; otherwise what is missing.
    static std::string missingTools();

    TelemetryTestServer();
    ~TelemetryTestServer();
    TelemetryTestServer(const TelemetryTestServer&) = delete;
    TelemetryTestServer& operator=(const TelemetryTestServer&) = delete;

    const std::string& base() const { return base_; }
    const std::string& caFile() const { return caFile_; }

    // Responses are taken in order; the last one repeats.
    void route(const std::string& method, const std::string& path, const KestruneSupport::Json& responses);
    // A single response: {"status": 200, "json": {...}}.
    void answer(const std::string& method, const std::string& path, int status,
                const KestruneSupport::Json& json = KestruneSupport::Json::object(),
                const KestruneSupport::Json& headers = KestruneSupport::Json::object());
    std::vector<KestruneSupport::Json> requests();
    bool waitForRequests(std::size_t count);
    void release(const std::string& name);
    void reset();

private:
    KestruneSupport::Json command(const KestruneSupport::Json& command);

    TempDir dir_;
    int pid_ = -1;
    int toServer_ = -1;
    FILE* fromServer_ = nullptr;
    std::string base_;
    std::string caFile_;
};

} // namespace VelmoraTest
