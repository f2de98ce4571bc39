#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "KestruneCore/Services/Telemetry/TelemetryClient.h"
#include "KestruneSupport/KeyValueStore.h"
#include "tests/support/TelemetryTestServer.h"
#include "tests/support/TempDir.h"

namespace TelemetryTest {

inline constexpr const char* kInstallID = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kUserAgent = "Velmora/1.4.2 (Debian GNU/Linux 12; x86_64)";

// One loopback server for the whole test program; each test starts with no routes.
class ServerTest : public ::testing::Test {
protected:
    static VelmoraTest::TelemetryTestServer* server();
    void SetUp() override;

    // An identity with a known id, version and system, from files in the test's folder.
    KestruneCore::InstallIdentity identity();
    // Trusting the server's authority, or only the system's trust store.
    std::unique_ptr<KestruneCore::TelemetryClient> makeClient(bool trustServer = true);
    KestruneCore::TelemetryScanEvent event(int i) const;

    VelmoraTest::TempDir dir;
    KestruneSupport::InMemoryKeyValueStore store;
    KestruneCore::TelemetryState state{store};
    std::shared_ptr<KestruneCore::RecordingTelemetryLogSink> log =
        std::make_shared<KestruneCore::RecordingTelemetryLogSink>();
    KestruneSupport::Date now{1714557600}; // 2024-05-01 10:00:00 UTC
};

} // namespace TelemetryTest
