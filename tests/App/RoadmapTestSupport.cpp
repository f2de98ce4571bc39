/*
 * Shares one loopback server among the tests and gives each test that isn't skipped a fresh client
 * pointed at it. SetUp starts Qt, skips when the server's tools are missing, clears the server and
 * builds the client, which makeViewModel then hands to the view model through a lambda. The JSON
 * helpers shape the replies a test sets up, and requestsTo reads back what the server received.
 */
#include "tests/App/RoadmapTestSupport.h"

#include "App/Shared/OffThread.h"

#include <fstream>

using namespace KestruneCore;

VelmoraTest::TelemetryTestServer* RoadmapServerTest::server() {
    // Built on the first call and never deleted, so later tests reuse it; it stays null when a
    // tool is missing.
    static VelmoraTest::TelemetryTestServer* instance =
        VelmoraTest::TelemetryTestServer::missingTools().empty() ? new VelmoraTest::TelemetryTestServer
                                                                 : nullptr;
    return instance;
}

void RoadmapServerTest::SetUp() {
    VelmoraTest::ensureQtApplication();
    if (!server())
        GTEST_SKIP() << "the loopback test server needs " << VelmoraTest::TelemetryTestServer::missingTools();
    server()->reset();
    std::ofstream(dir / "install_id") << "0f8fad5b-d9cb-469f-a165-70867728950e";
    InstallIdentity identity(dir / "install_id", "1.0", {dir / "none", dir / "none", dir / "none", "x86_64"});
    auto transport =
        std::make_shared<CurlHttpTransport>(CurlHttpTransport::Options{server()->caFile(), nullptr});
    client = std::make_unique<TelemetryClient>(server()->base(), identity, state, transport,
                                               std::make_shared<RecordingTelemetryLogSink>(), "en_US");
}

void RoadmapServerTest::TearDown() {
    // GoogleTest calls this after a skipped SetUp too, when client is still null.
    offThreadPool().waitForDone();
}

std::unique_ptr<RoadmapViewModel> RoadmapServerTest::makeViewModel(RoadmapViewModel::AttachLog attach) {
    if (!attach)
        attach = [] { return std::optional<LogAttachment>(); };
    // The lambda reads client through this, so the view model must not outlive the fixture.
    return std::make_unique<RoadmapViewModel>([this] { return client.get(); }, std::move(attach));
}

KestruneSupport::Json RoadmapServerTest::bug(const std::string& id, const std::string& title) {
    return {{"id", id},        {"title", title},
            {"body", "Body"},  {"severity", "broken"},
            {"status", "new"}, {"created_at", "2024-05-01T10:00:00Z"}};
}

KestruneSupport::Json RoadmapServerTest::feature(const std::string& id, std::int64_t votes) {
    return {{"id", id},         {"title", "Idea " + id},
            {"body", "Why"},    {"vote_count", votes},
            {"status", "open"}, {"created_at", "2024-05-01T10:00:00Z"}};
}

KestruneSupport::Json RoadmapServerTest::page(const KestruneSupport::Json& items) {
    // Says one page whatever the count: 30 items would still give last_page 1, with total 30.
    return {{"data", items},
            {"meta", {{"current_page", 1}, {"last_page", 1}, {"per_page", 25}, {"total", items.size()}}}};
}

std::vector<KestruneSupport::Json> RoadmapServerTest::requestsTo(const std::string& method,
                                                                 const std::string& path) {
    std::vector<KestruneSupport::Json> out;
    // The path is compared without its query string, which is recorded under "query".
    for (auto& r : server()->requests())
        if (r["method"] == method && r["path"] == path)
            out.push_back(r);
    return out;
}
