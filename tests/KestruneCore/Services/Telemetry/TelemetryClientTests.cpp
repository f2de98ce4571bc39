/*
 * Runs the telemetry client against a local HTTPS test server and checks three things after each
 * call: the requests the server recorded, the stored state, and the log lines. The fixture shares
 * the server, the state, the log and a settable clock between test and client, so a test prepares
 * state, calls the client and reads the effects back. Registration unlocks heartbeats and scan
 * batches; bug reports and feature requests work without it. Failures reach the caller as an empty
 * result and a log line, while a base address that is not https makes the constructor throw.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/KestruneCore/Services/Telemetry/TelemetryTestSupport.h"

using namespace KestruneCore;
using namespace TelemetryTest;
using KestruneSupport::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr const char* kRegister = "/api/v1/installs/register";
constexpr const char* kBatch = "/api/v1/scans/batch";
constexpr const char* kBugs = "/api/v1/bug-reports";
constexpr const char* kFeatures = "/api/v1/feature-requests";
// The install id is part of the path here, whereas scan batches carry it in the body.
const std::string kHeartbeat = std::string("/api/v1/installs/") + kInstallID + "/heartbeat";

// The default time is one minute behind the test clock. The registration test expects kInstallID
// in the log line, whatever id the reply carries.
Json registerReply(const std::string& serverTime = "2024-05-01T09:59:00Z") {
    return {{"install_id", "server-side"},
            {"server_time", serverTime},
            {"telemetry_endpoint", ""},
            {"max_batch_size", 250}};
}

// The status is free text, so that a test can also send one the client does not know.
Json bugItem(const std::string& id, const std::string& status) {
    return {{"id", id},         {"title", "T " + id},
            {"body", "B"},      {"severity", "crash"},
            {"status", status}, {"created_at", "2024-05-01T10:00:00Z"}};
}

// The page numbers are fixed at 1 whatever page was asked for; only the total follows the items.
Json page(const Json& items) {
    return {{"data", items},
            {"meta", {{"current_page", 1}, {"last_page", 1}, {"per_page", 25}, {"total", items.size()}}}};
}

// Gives one count for each batch request, in the order received. The server records a body as text
// inside its own JSON, so it has to be parsed a second time.
std::vector<std::size_t> scanCounts(const std::vector<Json>& requests) {
    std::vector<std::size_t> out;
    for (const auto& r : requests)
        if (r["path"] == kBatch)
            out.push_back(Json::parse(r["body"].get<std::string>())["scans"].size());
    return out;
}

} // namespace

class TelemetryClientTest : public ServerTest {};

TEST_F(TelemetryClientTest, RegistrationSendsTheIdentityAndStoresTheServersAnswer) {
    server()->answer("POST", kRegister, 200, registerReply());
    auto client = makeClient();
    client->registerInstall(true);

    const auto requests = server()->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["user-agent"], kUserAgent);
    // The body is compared as exact text: keys in alphabetical order and no spaces. A new field or
    // another serialiser setting shows up here.
    EXPECT_EQ(requests[0]["body"], std::string("{\"app_version\":\"1.4.2\",\"install_id\":\"") + kInstallID +
                                       "\",\"locale\":\"de_DE\",\"os_version\":\"Debian GNU/Linux 12\","
                                       "\"telemetry_opted_in\":true}");
    EXPECT_TRUE(state.didRegister());
    EXPECT_EQ(state.maxBatchSize(), 250);
    // An empty address is stored as an empty string, not as none; sending later treats it as no
    // address and uses the standard path.
    EXPECT_EQ(state.scanBatchEndpoint(), std::optional<std::string>(""));
    EXPECT_DOUBLE_EQ(state.lastClockDriftSeconds(), 60.0); // our clock is a minute ahead
    EXPECT_THAT(log->messages(),
                ElementsAre(std::string("register OK | install_id=") + kInstallID + " max_batch=250"));
}

TEST_F(TelemetryClientTest, AServerTimeWithFractionsOrWithoutZoneLeavesTheDriftButStoresTheRest) {
    auto client = makeClient();
    for (const char* time : {"2024-05-01T09:59:00.250Z", "2024-05-01T09:59:00"}) {
        // The 7 is a marker that shows whether the reply touched the drift. Registration is
        // cleared in each round, so the true below must come from this reply.
        state.setLastClockDriftSeconds(7);
        state.setDidRegister(false);
        server()->answer("POST", kRegister, 201, registerReply(time));
        client->registerInstall(true);
        EXPECT_DOUBLE_EQ(state.lastClockDriftSeconds(), 7) << time;
        EXPECT_TRUE(state.didRegister()) << time;
    }
    // With its offset, 11:59 at +02:00 is 09:59 UTC, again 60 seconds behind the test clock.
    server()->answer("POST", kRegister, 200, registerReply("2024-05-01T11:59:00+02:00"));
    client->registerInstall(true);
    EXPECT_DOUBLE_EQ(state.lastClockDriftSeconds(), 60.0);
}

TEST_F(TelemetryClientTest, HeartbeatFollowsTheTwentyThreeHourRule) {
    server()->answer("POST", kHeartbeat, 200, {{"ok", true}});
    auto client = makeClient();

    client->sendHeartbeat(true); // not registered: nothing, even when forced
    EXPECT_TRUE(server()->requests().empty());

    state.setDidRegister(true);
    client->sendHeartbeat(false);
    auto requests = server()->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], kHeartbeat);
    EXPECT_EQ(requests[0]["body"], "{\"app_version\":\"1.4.2\",\"os_version\":\"Debian GNU/Linux 12\"}");
    EXPECT_EQ(state.lastHeartbeatAt(), now);
    EXPECT_THAT(log->messages(), ElementsAre("heartbeat OK"));

    const KestruneSupport::Date sent = now;
    // 23 hours are 82800 seconds, so this is one second too early and only the forced call goes
    // out.
    now = KestruneSupport::Date{sent.timeIntervalSince1970 + 82799};
    client->sendHeartbeat(false);
    EXPECT_EQ(server()->requests().size(), 1u);
    client->sendHeartbeat(true);
    EXPECT_EQ(server()->requests().size(), 2u);

    // The forced heartbeat moved the stored time forward; it is put back so that the 82800 seconds
    // count from the first one.
    state.setLastHeartbeatAt(sent);
    now = KestruneSupport::Date{sent.timeIntervalSince1970 + 82800};
    client->sendHeartbeat(false);
    EXPECT_EQ(server()->requests().size(), 3u);

    // A last heartbeat in the future (the clock was set back) does not silence the next one.
    state.setLastHeartbeatAt(KestruneSupport::Date{now.timeIntervalSince1970 + 3600});
    client->sendHeartbeat(false);
    EXPECT_EQ(server()->requests().size(), 4u);
}

TEST_F(TelemetryClientTest, HeartbeatRepliesThatCountAndThatDoNot) {
    state.setDidRegister(true);
    auto client = makeClient();
    struct Case {
        int status;
        Json reply;
        bool stored;
        std::string line;
    };
    // Only an explicit false refuses the heartbeat: a missing or null "ok" counts as success. A
    // 204 is no success here, though it lies in the 2xx range.
    const std::vector<Case> cases = {
        {200, Json::object(), true, "heartbeat OK"},
        {200, {{"ok", nullptr}}, true, "heartbeat OK"},
        {200, {{"ok", false}}, false, "heartbeat refused | ok=false"},
        {204, Json::object(), false, "204 No Content for " + kHeartbeat},
    };
    for (const auto& c : cases) {
        // Without this reset, a time stored by an earlier case would make the cases that store
        // nothing fail.
        state.setLastHeartbeatAt(std::nullopt);
        log->clear();
        server()->answer("POST", kHeartbeat, c.status, c.reply);
        client->sendHeartbeat(true);
        EXPECT_EQ(state.lastHeartbeatAt().has_value(), c.stored) << c.reply.dump();
        EXPECT_THAT(log->messages(), ElementsAre(c.line));
    }
}

TEST_F(TelemetryClientTest, ScanEventsGoInChunksOfTheServersBatchSizeOneAfterAnother) {
    // The one listed reply serves all three chunks, and the accepted counts it gives add up to
    // 1001.
    server()->route("POST", kBatch, Json::array({{{"status", 202}, {"accept_scans", true}}}));
    state.setDidRegister(true);
    state.setMaxBatchSize(0); // reads as 500
    auto client = makeClient();
    std::vector<TelemetryScanEvent> events;
    // Two full chunks of 500 and one event over, so the last chunk has a single event.
    for (int i = 0; i < 1001; ++i)
        events.push_back(event(i));

    const auto totals = client->sendScanBatch(events);
    ASSERT_TRUE(totals);
    EXPECT_EQ(*totals, (TelemetryClient::ScanBatchTotals{1001, 0}));
    const auto requests = server()->requests();
    EXPECT_THAT(scanCounts(requests), ElementsAre(500u, 500u, 1u));
    const auto first = Json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(first["install_id"], kInstallID);
    EXPECT_EQ(first["scans"][0]["fingerprint_b64"], "fp0");
    // The first and last fingerprints together show that the chunks keep the order of the events.
    EXPECT_EQ(Json::parse(requests[2]["body"].get<std::string>())["scans"][0]["fingerprint_b64"], "fp1000");
    EXPECT_EQ(requests[0]["headers"]["user-agent"], kUserAgent);
    EXPECT_THAT(log->messages(), ElementsAre("scan batch sent | accepted=1001 rejected=0 events=1001"));
}

TEST_F(TelemetryClientTest, AFailedChunkIsLostAndTheRestStillGoes) {
    // Chunks of 3, 3 and 1 meet these replies in turn. The second chunk is lost and not sent
    // again, so accepted is 2 + 1 = 3 and rejected 1 + 0 = 1.
    server()->route("POST", kBatch,
                    Json::array({{{"status", 200}, {"json", {{"accepted", 2}, {"rejected", 1}}}},
                                 {{"status", 500}, {"body", "oops"}},
                                 {{"status", 200}, {"json", {{"accepted", 1}, {"rejected", 0}}}}}));
    state.setDidRegister(true);
    state.setMaxBatchSize(3);
    auto client = makeClient();
    std::vector<TelemetryScanEvent> events;
    for (int i = 0; i < 7; ++i)
        events.push_back(event(i));
    const auto totals = client->sendScanBatch(events);
    ASSERT_TRUE(totals);
    EXPECT_EQ(*totals, (TelemetryClient::ScanBatchTotals{3, 1}));
    EXPECT_THAT(scanCounts(server()->requests()), ElementsAre(3u, 3u, 1u));
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 2u);
    // The 4 is the length of "oops". The number of bytes sent depends on the event's fields, so
    // only the start of the line is compared.
    EXPECT_THAT(lines[0].message, StartsWith("scan-batch 500 | resp_bytes=4 sent_bytes="));
    EXPECT_EQ(lines[0].level, TelemetryLogLevel::error);
    // The summary counts the 7 events handed in, including those of the lost chunk.
    EXPECT_EQ(lines[1].message, "scan batch sent | accepted=3 rejected=1 events=7");
}

// The first chunk is accepted, the second gets the 204 and the third is not sent, hence two
// requests. The result is none, not the total of the first chunk.
TEST_F(TelemetryClientTest, NoContentToAChunkOptsTheInstallOutForGood) {
    server()->route(
        "POST", kBatch,
        Json::array({{{"status", 200}, {"json", {{"accepted", 1}, {"rejected", 0}}}}, {{"status", 204}}}));
    state.setDidRegister(true);
    state.setMaxBatchSize(1);
    auto client = makeClient();
    EXPECT_FALSE(client->sendScanBatch({event(1), event(2), event(3)}));
    EXPECT_TRUE(state.serverConfirmedOptOut());
    EXPECT_EQ(server()->requests().size(), 2u);
    EXPECT_THAT(log->messages(), ElementsAre("scan batch: server confirmed opt-out \u2014 stopping"));

    // The stored opt-out is looked at before sending, so the request count stays at 2.
    EXPECT_FALSE(client->sendScanBatch({event(4)}));
    EXPECT_EQ(server()->requests().size(), 2u);
    // An empty batch is answered at once, whatever the state says.
    EXPECT_EQ(client->sendScanBatch({}), TelemetryClient::ScanBatchTotals{});
    state.setDidRegister(false);
    EXPECT_EQ(client->sendScanBatch({}), TelemetryClient::ScanBatchTotals{});
}

// None is the answer when sending was not allowed or was stopped; zero totals say that it was
// tried and nothing arrived. A caller has to tell the two apart.
TEST_F(TelemetryClientTest, EveryChunkFailingGivesZeroTotalsNotNone) {
    server()->answer("POST", kBatch, 503);
    state.setDidRegister(true);
    auto client = makeClient();
    EXPECT_EQ(client->sendScanBatch({event(1)}), TelemetryClient::ScanBatchTotals{});
    // The failed chunk logs its own line first, so the summary is the last one.
    EXPECT_EQ(log->messages().back(), "scan batch sent | accepted=0 rejected=0 events=1");
}

TEST_F(TelemetryClientTest, ScanBatchStatusesAndTheirLines) {
    state.setDidRegister(true);
    auto client = makeClient();
    struct Case {
        Json response;
        std::string line;
        TelemetryLogLevel level;
    };
    // Only 200 and 202 pass for a batch, so 201 is an error even with a valid body. The 30 bytes
    // count that body with a space after each colon and comma. A reply without "rejected" cannot
    // be decoded. The 404 must stay last, because it clears the registration and further batches
    // would not be sent.
    const std::vector<Case> cases = {
        {{{"status", 201}, {"json", {{"accepted", 1}, {"rejected", 0}}}},
         "scan-batch 201 | resp_bytes=30 sent_bytes=",
         TelemetryLogLevel::error},
        {{{"status", 429}}, "scan-batch 429 retry_after=?", TelemetryLogLevel::standard},
        {{{"status", 429}, {"headers", {{"Retry-After", "120"}}}},
         "scan-batch 429 retry_after=120",
         TelemetryLogLevel::standard},
        {{{"status", 200}, {"json", {{"accepted", 1}}}},
         "scan-batch decode failed: ",
         TelemetryLogLevel::error},
        {{{"status", 404}},
         "scan-batch 404 \u2014 install gone, forcing re-register",
         TelemetryLogLevel::standard},
    };
    for (const auto& c : cases) {
        log->clear();
        server()->route("POST", kBatch, Json::array({c.response}));
        EXPECT_EQ(client->sendScanBatch({event(1)}), TelemetryClient::ScanBatchTotals{});
        const auto lines = log->lines();
        // One line for the lost chunk and one for the summary.
        ASSERT_EQ(lines.size(), 2u) << c.response.dump();
        EXPECT_THAT(lines[0].message, StartsWith(c.line));
        EXPECT_EQ(lines[0].level, c.level) << c.line;
    }
    EXPECT_FALSE(state.didRegister()); // the 404 forces a new registration
    EXPECT_FALSE(client->sendScanBatch({event(2)}));
}

TEST_F(TelemetryClientTest, PostStatusTableWithItsExactLines) {
    state.setDidRegister(true);
    auto client = makeClient();
    const std::string email = "dj.someone@example.org";
    // Longer than the 200 characters the log shows, with an address near the start that must not
    // appear in it.
    const std::string longBody = "{\"errors\":{\"reply_email\":\"" + email + " is taken\"},\"detail\":\"" +
                                 std::string(300, 'x') + "\"}";
    const std::string maskedStart =
        "{\"errors\":{\"reply_email\":\"<redacted-email> is taken\"},\"detail\":\"";
    // Masking comes before the cut. The address has 22 characters and its mask 16, so cutting
    // first would leave 194 characters instead of 200.
    const std::string masked422 = maskedStart + std::string(200 - maskedStart.size(), 'x');
    struct Case {
        Json response;
        std::string line;
        TelemetryLogLevel level;
    };
    const std::string path = kBugs;
    // A 203 is unexpected even with a usable body, and server errors end at 599, so 600 is
    // unexpected as well. A 422 body that is not UTF-8 gives an empty excerpt. The id 5 is a
    // number where text is needed, so a 200 fails to decode.
    const std::vector<Case> cases = {
        {{{"status", 204}}, "204 No Content for " + path, TelemetryLogLevel::standard},
        {{{"status", 422}, {"body", longBody}},
         "422 validation error for " + path + ": " + masked422,
         TelemetryLogLevel::error},
        {{{"status", 422}, {"body_hex", "7b22ff227d"}},
         "422 validation error for " + path + ": ",
         TelemetryLogLevel::error},
        {{{"status", 429}}, "429 rate limited for " + path + " retry_after=?", TelemetryLogLevel::standard},
        {{{"status", 429}, {"headers", {{"Retry-After", "30"}}}},
         "429 rate limited for " + path + " retry_after=30",
         TelemetryLogLevel::standard},
        {{{"status", 500}}, "500 server error for " + path, TelemetryLogLevel::standard},
        {{{"status", 599}}, "599 server error for " + path, TelemetryLogLevel::standard},
        {{{"status", 418}}, "418 unexpected for " + path, TelemetryLogLevel::standard},
        {{{"status", 203}, {"json", {{"id", "x"}}}},
         "203 unexpected for " + path,
         TelemetryLogLevel::standard},
        {{{"status", 600}}, "600 unexpected for " + path, TelemetryLogLevel::standard},
        {{{"status", 200}, {"json", {{"id", 5}}}},
         "decode failed (200) for " + path + ": ",
         TelemetryLogLevel::error},
        {{{"status", 404}},
         "404 install not found for " + path + " \u2014 will re-register next launch",
         TelemetryLogLevel::standard},
    };
    for (const auto& c : cases) {
        log->clear();
        server()->route("POST", kBugs, Json::array({c.response}));
        EXPECT_FALSE(client->submitBugReport(BugSeverity::crash, "t", "b", "", "", std::nullopt));
        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), 1u) << c.response.dump();
        // The text after a decode failure comes from the parser and is not compared. The 422 with
        // the empty excerpt also ends in a colon and a space, so the status is needed to keep that
        // line exact.
        if (c.line.ends_with(": ") && c.response["status"] == 200) {
            EXPECT_THAT(lines[0].message, StartsWith(c.line));
        } else {
            EXPECT_EQ(lines[0].message, c.line);
        }
        EXPECT_EQ(lines[0].level, c.level) << c.line;
    }
    // A 404 to a bug report also makes heartbeats and scan batches wait for a new registration.
    EXPECT_FALSE(state.didRegister());

    log->clear();
    // The registration is still cleared by the 404, yet the report goes through, so reports do not
    // depend on it.
    server()->answer("POST", kBugs, 201, {{"id", "abcdef1234567890"}});
    EXPECT_EQ(client->submitBugReport(BugSeverity::crash, "t", "b", "", "", std::nullopt),
              std::optional<std::string>("abcdef1234567890"));
    EXPECT_THAT(log->messages(), ElementsAre("bug-report submitted | id=abcdef1234567890"));
}

TEST_F(TelemetryClientTest, BugReportLeavesEmptyOptionalsOutAndSendsTextsUntrimmed) {
    server()->answer("POST", kBugs, 201, {{"id", "r1"}});
    auto client = makeClient();
    // The empty address, log and attachment list must leave no key in the body at all, while the
    // spaces around the title stay.
    client->submitBugReport(BugSeverity::annoying, "  title ", "body", std::string(), std::string(),
                            std::vector<LogAttachment>{});
    // A single space is not empty, so it is sent as it is; the client does not trim before it
    // decides.
    client->submitBugReport(BugSeverity::cosmetic, "t", "b", std::string(" "), std::string("diag"),
                            std::vector<LogAttachment>{{"debug.log", "line"}});
    const auto requests = server()->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["body"],
              std::string("{\"app_version\":\"1.4.2\",\"body\":\"body\",\"install_id\":\"") + kInstallID +
                  "\",\"os_version\":\"Debian GNU/Linux 12\",\"severity\":\"annoying\","
                  "\"title\":\"  title \"}");
    const auto second = Json::parse(requests[1]["body"].get<std::string>());
    EXPECT_EQ(second["reply_email"], " ");
    EXPECT_EQ(second["diagnostic_log"], "diag");
    EXPECT_EQ(second["log_attachments"], Json::parse(R"([{"content":"line","filename":"debug.log"}])"));
}

TEST_F(TelemetryClientTest, FeatureRequestGivesItsIdAndVotes) {
    server()->answer("POST", kFeatures, 201, {{"id", "f1"}, {"vote_count", 3}});
    auto client = makeClient();
    const auto result = client->submitFeatureRequest("Idea", "Why", std::string());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->id, "f1");
    EXPECT_EQ(result->voteCount, 3);
    // The empty third argument leaves no key behind.
    EXPECT_EQ(server()->requests()[0]["body"],
              std::string("{\"body\":\"Why\",\"install_id\":\"") + kInstallID + "\",\"title\":\"Idea\"}");
    EXPECT_THAT(log->messages(), ElementsAre("feature-request submitted | id=f1 votes=3"));
}

TEST_F(TelemetryClientTest, ListsAskForOnePageWithTheFilterAndReadStrictly) {
    server()->answer("GET", kBugs, 200, page(Json::array({bugItem("a", "new"), bugItem("b", "wont_fix")})));
    auto client = makeClient();
    auto list = client->listBugReports(2, std::nullopt);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->data.size(), 2u);
    EXPECT_EQ(list->data[1].status, BugStatus::wont_fix);
    EXPECT_EQ(list->meta.total, 2);
    client->listBugReports(2, BugStatus::wont_fix);
    auto requests = server()->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "GET");
    // The page size of 25 is fixed by the client; the caller chooses only the page and the filter.
    EXPECT_EQ(requests[0]["query"], "page=2&per_page=25");
    EXPECT_EQ(requests[1]["query"], "page=2&per_page=25&status=wont_fix");
    // A GET has no body, so it must not announce a content type.
    EXPECT_FALSE(requests[0]["headers"].contains("content-type"));
    EXPECT_EQ(requests[0]["headers"]["user-agent"], kUserAgent);

    // One item with a status outside the list fails the whole page.
    for (const char* bad : {"closed", "Fixed"}) {
        log->clear();
        // The first item is valid, so an empty result shows that the client does not return the
        // readable part of a page.
        server()->answer("GET", kBugs, 200, page(Json::array({bugItem("a", "new"), bugItem("b", bad)})));
        EXPECT_FALSE(client->listBugReports(1, std::nullopt)) << bad;
        EXPECT_THAT(log->messages(),
                    ElementsAre(StartsWith("GET /api/v1/bug-reports network/decode error: ")));
    }
    log->clear();
    server()->answer("GET", kFeatures, 404);
    EXPECT_FALSE(client->listFeatureRequests(1, FeatureStatus::planned));
    EXPECT_THAT(log->messages(), ElementsAre("GET /api/v1/feature-requests -> 404"));
    EXPECT_EQ(server()->requests().back()["query"], "page=1&per_page=25&status=planned");
}

TEST_F(TelemetryClientTest, TheServersScanAddressIsUsedOnlyOverHttpsOnTheSameService) {
    server()->route("POST", kBatch, Json::array({{{"status", 202}, {"accept_scans", true}}}));
    server()->route("POST", "/custom/batch", Json::array({{{"status", 202}, {"accept_scans", true}}}));
    state.setDidRegister(true);
    auto client = makeClient();
    const std::string base = server()->base();
    // The test server's port is not fixed, so it is cut from the base address after the last
    // colon.
    const std::string port = base.substr(base.rfind(':') + 1);
    struct Case {
        std::string stored;
        std::string path;
        bool refused;
    };
    // The refused rows each break one condition: plain http, another host, another port. They fall
    // back to the standard path with a log line. An empty or unreadable address falls back without
    // one.
    const std::vector<Case> cases = {
        {base + "/custom/batch", "/custom/batch", false},
        {"", kBatch, false},
        {"not an address", kBatch, false},
        {"http://127.0.0.1:" + port + "/custom/batch", kBatch, true},
        {"https://elsewhere.invalid/custom/batch", kBatch, true},
        {"https://127.0.0.1:1/custom/batch", kBatch, true},
    };
    for (const auto& c : cases) {
        // Clears the recorded requests, so the count of one below belongs to this case alone; both
        // routes are set again afterwards.
        server()->reset();
        server()->route("POST", kBatch, Json::array({{{"status", 202}, {"accept_scans", true}}}));
        server()->route("POST", "/custom/batch", Json::array({{{"status", 202}, {"accept_scans", true}}}));
        log->clear();
        state.setScanBatchEndpoint(c.stored);
        // A refused address must not cost the batch: it still has to arrive, only at the standard
        // path.
        ASSERT_TRUE(client->sendScanBatch({event(1)})) << c.stored;
        const auto requests = server()->requests();
        ASSERT_EQ(requests.size(), 1u) << c.stored;
        EXPECT_EQ(requests[0]["path"], c.path) << c.stored;
        const auto messages = log->messages();
        // A refusal adds its line in front of the usual summary.
        EXPECT_EQ(messages.size(), c.refused ? 2u : 1u) << c.stored;
        if (c.refused) {
            EXPECT_THAT(messages[0], StartsWith("scan-batch endpoint " + c.stored + " refused"));
        }
    }
}

TEST_F(TelemetryClientTest, AnUntrustedCertificateSendsNothing) {
    // With false the client does not trust the test server's certificate. The connection ends in
    // the handshake, before the request could be recorded.
    auto client = makeClient(false);
    client->registerInstall(true);
    EXPECT_TRUE(server()->requests().empty());
    EXPECT_FALSE(state.didRegister());
    EXPECT_THAT(log->messages(),
                ElementsAre(StartsWith(std::string("network error for ") + kRegister + ": ")));
}

TEST_F(TelemetryClientTest, RedirectsAreFollowedOnlyOverHttps) {
    const std::string base = server()->base();
    server()->route("POST", kFeatures,
                    Json::array({{{"status", 307}, {"headers", {{"Location", base + "/moved/features"}}}}}));
    // Only a POST is answered here, so the result also shows that the 307 kept the method.
    server()->answer("POST", "/moved/features", 201, {{"id", "f9"}, {"vote_count", 1}});
    auto client = makeClient();
    const auto result = client->submitFeatureRequest("Idea", "Why", std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->id, "f9");

    server()->reset();
    // Same host and port as the base, so plain http alone is the reason to refuse.
    const std::string plain = "http://127.0.0.1:" + base.substr(base.rfind(':') + 1) + "/moved/features";
    server()->route("POST", kFeatures, Json::array({{{"status", 302}, {"headers", {{"Location", plain}}}}}));
    log->clear();
    EXPECT_FALSE(client->submitFeatureRequest("Idea", "Why", std::nullopt));
    // Only the first request arrives; the redirect ends as a network error instead of a second
    // one.
    EXPECT_EQ(server()->requests().size(), 1u);
    EXPECT_THAT(log->messages(),
                ElementsAre(StartsWith(std::string("network error for ") + kFeatures + ": ")));

    // Another host, even one that reaches the same server with a certificate that names it,
    // is not followed; a path on the same host and port is.
    const std::string port = base.substr(base.rfind(':') + 1);
    // Hosts are compared by name, not by where they lead: localhost differs from 127.0.0.1. A bare
    // path is resolved against the address of the request.
    for (const auto& [where, followed] :
         std::vector<std::pair<std::string, bool>>{{"https://localhost:" + port + "/moved/features", false},
                                                   {"https://127.0.0.1:" + port + "/moved/features", true},
                                                   {"/moved/features", true}}) {
        server()->reset();
        server()->route("POST", kFeatures,
                        Json::array({{{"status", 308}, {"headers", {{"Location", where}}}}}));
        server()->answer("POST", "/moved/features", 201, {{"id", "f9"}, {"vote_count", 1}});
        log->clear();
        EXPECT_EQ(client->submitFeatureRequest("Idea", "Why", std::nullopt).has_value(), followed) << where;
        // A followed redirect counts twice, once for the first path and once for the new one.
        EXPECT_EQ(server()->requests().size(), followed ? 2u : 1u) << where;
    }
}

TEST_F(TelemetryClientTest, OnlyAnAbsoluteHttpsBaseIsAccepted) {
    // Covers another scheme, a missing scheme and an empty text. The check sits in the
    // constructor, so no client exists that could send to such an address.
    for (const char* bad : {"http://127.0.0.1:1", "127.0.0.1", "", "ftp://127.0.0.1"})
        EXPECT_THROW(TelemetryClient(bad, identity(), state, nullptr, log, "de_DE"), std::invalid_argument)
            << bad;
}

TEST(TelemetryClientChunks, SplitInOrderWithAShorterLastChunk) {
    std::vector<TelemetryScanEvent> events(7);
    for (int i = 0; i < 7; ++i)
        events[static_cast<std::size_t>(i)].fingerprint_b64 = std::to_string(i);
    const auto chunks = TelemetryClient::chunked(events, 3);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].size(), 1u);
    EXPECT_EQ(chunks[2][0].fingerprint_b64, "6");
    // A size of zero or less gives one chunk with all events, so splitting still ends. A stored
    // batch size of 0 is a different matter: it reads as 500 before the client splits.
    EXPECT_EQ(TelemetryClient::chunked(events, 0).size(), 1u);
    EXPECT_EQ(TelemetryClient::chunked(events, -5)[0].size(), 7u);
}
