#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "App/Roadmap/RoadmapViewModel.h"
#include "KestruneCore/Services/Telemetry/TelemetryClient.h"
#include "KestruneSupport/KeyValueStore.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/TelemetryTestServer.h"

// A Roadmap view model whose client talks to the loopback test server (one per program).
class RoadmapServerTest : public ::testing::Test {
protected:
    static VelmoraTest::TelemetryTestServer* server();
    void SetUp() override;
    // A request a test leaves in flight (a filter change reloads its list) still uses the client
    // and its state, which the fixture owns: it ends before they go.
    void TearDown() override;
    std::unique_ptr<RoadmapViewModel> makeViewModel(RoadmapViewModel::AttachLog attach = {});

    static KestruneSupport::Json bug(const std::string& id, const std::string& title = "A bug");
    static KestruneSupport::Json feature(const std::string& id, std::int64_t votes = 1);
    static KestruneSupport::Json page(const KestruneSupport::Json& items);
    std::vector<KestruneSupport::Json> requestsTo(const std::string& method, const std::string& path);

    VelmoraTest::TempDir dir;
    KestruneSupport::InMemoryKeyValueStore store;
    KestruneCore::TelemetryState state{store};
    std::unique_ptr<KestruneCore::TelemetryClient> client;
};
