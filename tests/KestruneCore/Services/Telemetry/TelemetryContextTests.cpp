/*
 * Runs a real TelemetryContext against the fixture's test server and judges it by the requests
 * that server recorded, plus the debug log. A test queues the server's replies first, builds a
 * context with makeContext, starts a launch or reports a batch, and lets the work finish before it
 * looks at the requests. Contexts made within one test share the fixture's key-value store,
 * identity file and debug log, so a later one starts from what an earlier one left behind.
 */
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KestruneCore/Services/Telemetry/TelemetryContext.h"
#include "KestruneSupport/DebugLog.h"
#include "tests/KestruneCore/Services/Telemetry/TelemetryTestSupport.h"

using namespace KestruneCore;
using namespace TelemetryTest;

namespace {

KestruneSupport::Json installReply() {
    return {{"install_id", kInstallID},
            {"server_time", "2024-05-01T10:00:00Z"},
            {"telemetry_endpoint", ""},
            {"max_batch_size", 500}};
}

// Binary mode keeps the bytes as they are on disk, so the UTF-8 dash the log test looks for is
// compared unchanged. A file that cannot be opened gives an empty string.
std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

class TelemetryContextTest : public ServerTest {
protected:
    std::unique_ptr<TelemetryContext> makeContext(std::string base) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file, so the id is on disk before the context is built.
        std::ofstream(dir / "install_id") << kInstallID;
        TelemetryContext::Options o;
        o.baseURL = std::move(base);
        // The fixture may have no server, and then there is no certificate file to hand over.
        o.caFile = server() ? server()->caFile() : "";
        // The context gets plain pointers to the fixture's store and debug log. The tests hold it
        // in a local variable, so it is gone before those members are.
        o.store = &store;
        o.log = log;
        o.identityFile = dir / "install_id";
        o.systemFiles = {dir / "none", dir / "none", dir / "none", "x86_64"};
        o.appVersion = "1.4.2";
        o.locale = "en_GB";
        o.debugLog = &debugLog;
        return std::make_unique<TelemetryContext>(std::move(o));
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : server()->requests())
            out.push_back(r["path"]);
        return out;
    }

    VelmoraTest::TempDir logs;
    // The initializer uses logs.path(), so logs has to stay declared above this member.
    // Destruction runs the other way round: the log goes before its directory.
    KestruneSupport::DebugLog debugLog{KestruneSupport::DebugLog::Options{logs.path(), {}, false}};
};

TEST_F(TelemetryContextTest, FirstLaunchRegistersThenSendsTheHeartbeatSecondOnlyRegisters) {
    server()->answer("POST", "/api/v1/installs/register", 200, installReply());
    server()->route("POST", "*heartbeat",
                    KestruneSupport::Json::array({{{"status", 200}, {"json", {{"ok", true}}}}}));
    const std::string heartbeat = std::string("/api/v1/installs/") + kInstallID + "/heartbeat";
    {
        // The inner scope destroys the first context before the server is reset, so it cannot add
        // requests to the second launch's list.
        auto context = makeContext(server()->base());
        context->startLaunchSequence();
        context->waitUntilIdle();
        EXPECT_THAT(paths(), ::testing::ElementsAre("/api/v1/installs/register", heartbeat));
        EXPECT_EQ(KestruneSupport::Json::parse(
                      server()->requests()[0]["body"].get<std::string>())["telemetry_opted_in"],
                  true);
    }
    // The first launch's two requests have to be gone here, or the last check would see three
    // paths instead of one. The register reply is then set up again for the second launch.
    server()->reset();
    server()->answer("POST", "/api/v1/installs/register", 200, installReply());
    auto second = makeContext(server()->base());
    second->runLaunchSequence();
    EXPECT_THAT(paths(), ::testing::ElementsAre("/api/v1/installs/register"));
}

TEST_F(TelemetryContextTest, AFailedFirstRegistrationSendsNoHeartbeat) {
    // The exact list below rules out more than a heartbeat: a second register attempt within the
    // same call would fail it too.
    server()->answer("POST", "/api/v1/installs/register", 503);
    auto context = makeContext(server()->base());
    context->runLaunchSequence();
    EXPECT_THAT(paths(), ::testing::ElementsAre("/api/v1/installs/register"));
}

TEST_F(TelemetryContextTest, ABatchSendsTheTracksThatGiveEventsInOrderWithOneScanTime) {
    server()->route("POST", "/api/v1/scans/batch",
                    KestruneSupport::Json::array({{{"status", 202}, {"accept_scans", true}}}));
    // Sets the flag by hand instead of running a launch, so no register request joins the single
    // batch request counted below.
    state.setDidRegister(true);
    auto context = makeContext(server()->base());
    std::vector<Track> tracks(250);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        tracks[i].fingerprint.absolutePath = "/music/" + std::to_string(i) + ".mp3";
        if (i % 25 != 3) // ten tracks without artist, title or acoustic fingerprint
            tracks[i].tags.title = "Track " + std::to_string(i);
    }
    // Neither the empty list nor the three blank tracks may cause a request. An empty batch sent
    // for either would raise the count below above one.
    context->reportScanBatch({});
    context->reportScanBatch(std::vector<Track>(3)); // none gives an event
    context->reportScanBatch(tracks);
    context->waitUntilIdle();
    const auto requests = server()->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto scans = KestruneSupport::Json::parse(requests[0]["body"].get<std::string>())["scans"];
    // 250 tracks less the ten untitled ones (3, 28, up to 228) leave 240 events. Track 3 is the
    // first gap, so scans[3] is Track 4, and the last index, 239, is Track 249.
    ASSERT_EQ(scans.size(), 240u);
    EXPECT_EQ(scans[0]["title"], "Track 0");
    EXPECT_EQ(scans[3]["title"], "Track 4");
    EXPECT_EQ(scans[239]["title"], "Track 249");
    for (const auto& s : scans)
        EXPECT_EQ(s["scanned_at"], scans[0]["scanned_at"]);
}

TEST_F(TelemetryContextTest, WithoutAnAddressNothingIsSentAndTheLogSaysSo) {
    // Both addresses must leave the context without a client, yet the launch and batch calls stay
    // usable, waitUntilIdle returns and the identity is still read from its file.
    for (const std::string base : {"", "http://127.0.0.1:1"}) {
        auto context = makeContext(base);
        EXPECT_FALSE(context->isConfigured());
        EXPECT_EQ(context->client(), nullptr);
        context->startLaunchSequence();
        context->reportScanBatch(std::vector<Track>(1));
        context->waitUntilIdle();
        EXPECT_EQ(context->identity().id, kInstallID);
    }
    // Both contexts wrote to the same debug log, so one read after the loop covers the messages of
    // both.
    const std::string text = readText(debugLog.fileURL());
    EXPECT_THAT(text, ::testing::HasSubstr("[telemetry] web service not configured \u2014 nothing is sent"));
    EXPECT_THAT(text, ::testing::HasSubstr("web service address refused"));
    if (server()) {
        EXPECT_TRUE(server()->requests().empty());
    }
}

TEST(TelemetryContextAddress, OptionThenSettingThenBuild) {
    KestruneSupport::InMemoryKeyValueStore store;
    EXPECT_EQ(TelemetryContext::resolveBaseURL("", store), TelemetryContext::builtInBaseURL());
    // The store now holds a setting for the rest of the test, so the last call has a setting and
    // an option to choose from, and the option wins.
    store.setString(TelemetryContext::kBaseURLKey, "https://setting.invalid");
    EXPECT_EQ(TelemetryContext::resolveBaseURL("", store), "https://setting.invalid");
    EXPECT_EQ(TelemetryContext::resolveBaseURL("https://option.invalid", store), "https://option.invalid");
}
