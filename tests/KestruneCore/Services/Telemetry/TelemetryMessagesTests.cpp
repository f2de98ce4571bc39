/*
 * Pins the JSON that telemetry requests are written as, how strictly replies are read, and what
 * TelemetryState keeps between launches. Outgoing structs go through encodeMessage, whose text is
 * compared exactly or parsed again; incoming text goes through decodeReply, which returns a struct
 * or throws TelemetryDecodingError. The state tests work on an in-memory key-value store and pass
 * the current time in as an argument, so they do not depend on the clock.
 */
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KestruneCore/Services/Telemetry/TelemetryDTOs.h"
#include "KestruneCore/Services/Telemetry/TelemetryState.h"

using namespace KestruneCore;

namespace {
// A reader that sorts its keys would return them in alphabetical order whatever the text said, and
// the order checks built on this helper could not fail.
std::vector<std::string> keysOf(const std::string& text) {
    // The written order, read back with an order-keeping reader.
    std::vector<std::string> keys;
    // The document needs a name of its own: items() only refers to it, and a temporary could be
    // destroyed before the loop has read it.
    const KestruneSupport::OrderedJson parsed = KestruneSupport::OrderedJson::parse(text);
    for (const auto& [k, v] : parsed.items())
        keys.push_back(k);
    return keys;
}
} // namespace

TEST(TelemetryMessages, ScanEventWritesOnlyWhatItHasInKeyOrder) {
    // Fields that are not set must leave no key behind, not a key with null, so the whole text is
    // compared.
    TelemetryScanEvent bare{.fingerprint_b64 = "fp", .scanned_at = "2024-05-01 10:00:00"};
    EXPECT_EQ(encodeMessage(bare), R"({"fingerprint_b64":"fp","scanned_at":"2024-05-01 10:00:00"})");

    // The values are given by position, in the order the struct declares its fields, which is not
    // the alphabetical order they are written in. A field added in the middle of the struct shifts
    // the values after it, here and in the writer comparison further down.
    TelemetryScanEvent full{"fp",
                            "t",
                            "Title",
                            "Artist",
                            "Album",
                            200,
                            128.0,
                            "8A",
                            "FLAC",
                            44100,
                            16,
                            2,
                            -8.25,
                            -0.5,
                            "A",
                            "flac",
                            false,
                            "why",
                            std::map<std::string, std::string>{{"cdj", "ok"}}};
    EXPECT_THAT(keysOf(encodeMessage(full)),
                ::testing::ElementsAre("album", "artist", "bit_depth", "bpm", "channel_count", "codec",
                                       "compatibility", "container_kind", "duration_seconds",
                                       "fingerprint_b64", "is_transcode", "key", "lufs_integrated",
                                       "quality_grade", "sample_rate", "scanned_at", "title",
                                       "transcode_reason", "true_peak_db"));
    // A whole-numbered double keeps its ".0", so the tempo stays recognisable as a floating-point
    // number.
    EXPECT_THAT(encodeMessage(full), ::testing::HasSubstr(R"("bpm":128.0,)"));
}

// JSON has no way to write NaN or infinity. The keys must disappear altogether, since a null would
// also differ from the expected text.
TEST(TelemetryMessages, NumbersThatAreNotFiniteAreLeftOut) {
    TelemetryScanEvent e{.fingerprint_b64 = "fp", .scanned_at = "s"};
    e.bpm = std::numeric_limits<double>::quiet_NaN();
    e.lufs_integrated = std::numeric_limits<double>::infinity();
    e.true_peak_db = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(encodeMessage(e), R"({"fingerprint_b64":"fp","scanned_at":"s"})");
}

TEST(TelemetryMessages, RequestsWriteTheirRequiredKeysAndBooleansAsBooleans) {
    // The fourth value is an optional without content and leaves no key in the text, while the
    // boolean is written as true and not as 1.
    RegisterRequest r{"id", "1.0", "Debian GNU/Linux 12", std::nullopt, true};
    EXPECT_EQ(
        encodeMessage(r),
        R"({"app_version":"1.0","install_id":"id","os_version":"Debian GNU/Linux 12","telemetry_opted_in":true})");
    // Title and body are never assigned, yet their keys are expected below: they are required and
    // get written even when empty. The optional reply address is absent until it is set.
    SubmitBugRequest bug;
    bug.install_id = "id";
    bug.app_version = "1";
    bug.os_version = "os";
    bug.severity = BugSeverity::crash;
    EXPECT_THAT(keysOf(encodeMessage(bug)), ::testing::ElementsAre("app_version", "body", "install_id",
                                                                   "os_version", "severity", "title"));
    // An optional that holds an empty string counts as set, so its key is written. Only an
    // optional without a value drops out.
    bug.reply_email = "";
    EXPECT_THAT(encodeMessage(bug), ::testing::HasSubstr(R"("reply_email":"")"));
    EXPECT_EQ(encodeMessage(SubmitFeatureRequest{std::nullopt, "t", "b", std::nullopt}),
              R"({"body":"b","title":"t"})");
    // Text that is not UTF-8 still makes a request.
    EXPECT_EQ(encodeMessage(HeartbeatRequest{"1", std::string("os\xff")}),
              "{\"app_version\":\"1\",\"os_version\":\"os\xEF\xBF\xBD\"}");
}

TEST(TelemetryMessages, RepliesReadStrictly) {
    struct Case {
        const char* body;
        bool reads;
    };
    // An unknown extra key is ignored, but a required key that is missing, null or of the wrong
    // type is refused. There is no conversion: "9" is not taken as a number and 9.5 is not cut to
    // 9.
    const Case registerCases[] = {
        {R"({"install_id":"a","server_time":"t","telemetry_endpoint":"e","max_batch_size":9,"extra":[1]})",
         true},
        {R"({"install_id":"a","server_time":"t","telemetry_endpoint":"e"})", false},
        {R"({"install_id":"a","server_time":"t","telemetry_endpoint":null,"max_batch_size":9})", false},
        {R"({"install_id":"a","server_time":"t","telemetry_endpoint":"e","max_batch_size":"9"})", false},
        {R"({"install_id":"a","server_time":"t","telemetry_endpoint":"e","max_batch_size":9.5})", false},
        {R"([1,2])", false},
        {R"(not json)", false},
    };
    for (const auto& c : registerCases) {
        bool read = true;
        // Only TelemetryDecodingError counts as a refusal. An exception of another type, such as
        // the JSON parser's own, would leave the loop and fail the test, so decodeReply has to
        // translate those.
        try {
            decodeReply<RegisterResponse>(c.body);
        } catch (const TelemetryDecodingError&) {
            read = false;
        }
        EXPECT_EQ(read, c.reads) << c.body;
    }
    // An optional reply field may be missing or null, and both read as no value. A value of the
    // wrong type still throws, as the last check shows.
    EXPECT_FALSE(decodeReply<HeartbeatResponse>("{}").ok.has_value());
    EXPECT_FALSE(decodeReply<HeartbeatResponse>(R"({"ok":null})").ok.has_value());
    EXPECT_EQ(decodeReply<HeartbeatResponse>(R"({"ok":false})").ok, std::optional<bool>(false));
    EXPECT_THROW(decodeReply<HeartbeatResponse>(R"({"ok":"yes"})"), TelemetryDecodingError);
}

TEST(TelemetryMessages, OneBadEnumerationValueFailsTheWholePage) {
    const std::string good =
        R"({"id":"1","title":"t","body":"b","vote_count":2,"status":"open","created_at":"c"})";
    // The total of 2 deliberately matches neither page read below, one with a single entry and one
    // with none: the counts in meta are not checked against the data.
    const std::string meta = R"("meta":{"current_page":1,"last_page":1,"per_page":25,"total":2})";
    auto page =
        decodeReply<PaginatedResponse<FeatureRequestSummary>>("{\"data\":[" + good + "]," + meta + "}");
    ASSERT_EQ(page.data.size(), 1u);
    EXPECT_EQ(page.data[0].vote_count, 2);
    EXPECT_EQ(page.meta.per_page, 25);
    const auto empty = decodeReply<PaginatedResponse<FeatureRequestSummary>>("{\"data\":[]," + meta + "}");
    EXPECT_TRUE(empty.data.empty());
    std::string bad = good;
    // The 6 is the length of "open" with its two quotes. Only the first letter's case changes,
    // which is enough to make the status unknown.
    bad.replace(bad.find("\"open\""), 6, "\"Open\"");
    try {
        decodeReply<PaginatedResponse<FeatureRequestSummary>>("{\"data\":[" + good + "," + bad + "]," + meta +
                                                              "}");
        // Reached only if decoding did not throw. The bad entry comes second, so the error text
        // must name data[1], counted from zero.
        FAIL() << "a page with a bad status read";
    } catch (const TelemetryDecodingError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("data[1]"));
    }
    EXPECT_THROW(decodeReply<PaginatedResponse<FeatureRequestSummary>>("{\"data\":[" + good + "]}"),
                 TelemetryDecodingError);
}

// Wire values are matched exactly: a capital letter or a leading blank gives no value. The loops
// run over the lists of values, so one added to a list is checked for the round trip without a
// change here.
TEST(TelemetryMessages, EnumerationsRoundTripTheirWireValues) {
    EXPECT_EQ(displayName(*bugStatusFromString("wont_fix")), "Won't fix");
    EXPECT_EQ(toString(BugStatus::new_), "new");
    EXPECT_FALSE(bugStatusFromString("Fixed"));
    EXPECT_FALSE(bugSeverityFromString(" crash"));
    // The loops cannot notice a status that is absent from the list, so the length is pinned as
    // well.
    EXPECT_EQ(kAllBugStatuses.size(), 5u);
    for (auto s : kAllBugSeverities)
        EXPECT_EQ(bugSeverityFromString(toString(s)), s);
    for (auto s : kAllBugStatuses)
        EXPECT_EQ(bugStatusFromString(toString(s)), s);
    for (auto s : kAllFeatureStatuses)
        EXPECT_EQ(featureStatusFromString(toString(s)), s);
    EXPECT_EQ(displayName(FeatureStatus::declined), "Declined");
}

TEST(TelemetryState, FreshDefaultsAndStoredValues) {
    KestruneSupport::InMemoryKeyValueStore store;
    TelemetryState state(store);
    EXPECT_FALSE(state.didRegister());
    EXPECT_FALSE(state.serverConfirmedOptOut());
    EXPECT_EQ(state.maxBatchSize(), 500);
    EXPECT_FALSE(state.scanBatchEndpoint());
    EXPECT_FALSE(state.lastHeartbeatAt());
    EXPECT_EQ(state.lastClockDriftSeconds(), 0);
    // 0 and -5 come back as the default of 500, while 1 is accepted as written. A batch size below
    // one could never send anything.
    for (auto [written, read] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 500}, {-5, 500}, {1, 1}}) {
        state.setMaxBatchSize(written);
        EXPECT_EQ(state.maxBatchSize(), read) << written;
    }
    state.setLastHeartbeatAt(KestruneSupport::Date{1000.5});
    EXPECT_EQ(state.lastHeartbeatAt(), KestruneSupport::Date{1000.5});
    // Storing no date removes the key from the store instead of leaving an empty value there.
    state.setLastHeartbeatAt(std::nullopt);
    EXPECT_FALSE(store.contains("Telemetry.lastHeartbeatAt"));
    // A value that is not a date reads as none.
    store.setString("Telemetry.lastHeartbeatAt", "2024-05-01T10:00:00Z");
    EXPECT_FALSE(state.lastHeartbeatAt());
    state.setScanBatchEndpoint("https://x.invalid/b");
    // A second state object on the same store sees the address, so the value lives in the store
    // and not in the object that set it.
    EXPECT_EQ(TelemetryState(store).scanBatchEndpoint(), std::optional<std::string>("https://x.invalid/b"));
}

TEST(TelemetryState, HeartbeatIsDueAfterTwentyThreeHoursOrWhenTheLastLiesAhead) {
    KestruneSupport::InMemoryKeyValueStore store;
    TelemetryState state(store);
    // The time is a fixed number passed to shouldSendHeartbeat, so the one-second boundary below
    // can be hit exactly.
    const KestruneSupport::Date now{1'000'000};
    // With no heartbeat stored yet, one is due at once.
    EXPECT_TRUE(state.shouldSendHeartbeat(now));
    struct Case {
        double before;
        bool due;
    };
    // 23 hours are 82800 seconds, and the limit itself counts as due: a heartbeat at 917200 is due
    // at 1000000, one at 917201 is not. The -3600 puts the last heartbeat an hour in the future,
    // as after a clock was set back; it is due then, or heartbeats would stop until the clock
    // caught up.
    for (auto c : {Case{82800, true}, Case{82799, false}, Case{0, false}, Case{-3600, true}}) {
        state.setLastHeartbeatAt(KestruneSupport::Date{now.timeIntervalSince1970 - c.before});
        EXPECT_EQ(state.shouldSendHeartbeat(now), c.due) << c.before;
    }
}

// Scan events are compared byte for byte with what the general JSON writer gives for the same
// content, so the two must agree on escaping, number format and key order.
TEST(TelemetryMessages, TheScanBatchWriterWritesWhatTheGeneralWriterWould) {
    // The values cover the awkward cases: a quote, a backslash, control characters, two- and
    // four-byte UTF-8, an invalid byte, a negative integer, 0.1, which has no exact binary form,
    // and 1e300, which needs an exponent.
    TelemetryScanEvent e{"fp",
                         "2024-05-01 10:00:00",
                         std::string("Qu\"ote\\ \n\t\x01 \xC3\xA9 \xF0\x9F\x8E\xB5"),
                         std::string("bad \xff utf8"),
                         "Album",
                         -3,
                         0.1,
                         "12A",
                         "FLAC",
                         44100,
                         24,
                         6,
                         -8.25,
                         1e300,
                         "A",
                         std::nullopt,
                         true,
                         std::nullopt,
                         std::map<std::string, std::string>{{"b", "2"}, {"a", "\x1f"}}};
    // The order of the entries does not matter, as Json sorts its keys when written. The two
    // fields without a value, container_kind and transcode_reason, are absent because the event
    // must omit them.
    KestruneSupport::Json expected = {{"fingerprint_b64", "fp"},
                                      {"scanned_at", "2024-05-01 10:00:00"},
                                      {"title", *e.title},
                                      {"artist", *e.artist},
                                      {"album", "Album"},
                                      {"duration_seconds", -3},
                                      {"bpm", 0.1},
                                      {"key", "12A"},
                                      {"codec", "FLAC"},
                                      {"sample_rate", 44100},
                                      {"bit_depth", 24},
                                      {"channel_count", 6},
                                      {"lufs_integrated", -8.25},
                                      {"true_peak_db", 1e300},
                                      {"quality_grade", "A"},
                                      {"is_transcode", true},
                                      {"compatibility", *e.compatibility}};
    EXPECT_EQ(encodeMessage(e),
              expected.dump(-1, ' ', false, KestruneSupport::Json::error_handler_t::replace));
    e.bpm = 128.0;
    EXPECT_THAT(encodeMessage(e), ::testing::HasSubstr("\"bpm\":128.0,"));
    const ScanBatchRequest batch{"id", {e, TelemetryScanEvent{.fingerprint_b64 = "x", .scanned_at = "y"}}};
    // Parsing the batch proves that the joined events form valid JSON, including the comma between
    // them.
    const KestruneSupport::Json read = KestruneSupport::Json::parse(encodeMessage(batch));
    EXPECT_EQ(read["install_id"], "id");
    ASSERT_EQ(read["scans"].size(), 2u);
    // The whole object is compared, so a null written for one of the unset fields would be
    // noticed.
    EXPECT_EQ(read["scans"][1], KestruneSupport::Json::parse(R"({"fingerprint_b64":"x","scanned_at":"y"})"));
    // An empty list is still written as [], unlike an optional field without a value, which loses
    // its key.
    EXPECT_EQ(encodeMessage(ScanBatchRequest{"id", {}}), R"({"install_id":"id","scans":[]})");
}
