/*
 * Drives the roadmap view model against the loopback server and checks what it publishes: rows,
 * loading flags, error and success texts, and the requests it sends. A test sets up its replies
 * first, calls the view model, then runs the Qt event loop until a flag or callback shows that the
 * answer has arrived. Checks made with no event loop in between prove that something happens
 * inside the call itself. Replies with a "hold" name stay at the server until released, which
 * fixes the order of overlapping steps.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "tests/App/RoadmapTestSupport.h"

using namespace KestruneCore;
using KestruneSupport::Json;
using VelmoraTest::processEventsUntil;

namespace {
constexpr const char* kBugs = "/api/v1/bug-reports";
constexpr const char* kFeatures = "/api/v1/feature-requests";
} // namespace

class RoadmapViewModelTest : public RoadmapServerTest {};

TEST_F(RoadmapViewModelTest, ListsLoadKeepTheirRowsOnFailureAndClearTheErrorOnSuccess) {
    // The replies are used in order: two rows, then a failure, then one row, so a kept list (2)
    // and a replaced one (1) can be told apart.
    server()->route("GET", kBugs,
                    Json::array({{{"status", 200}, {"json", page(Json::array({bug("a"), bug("b")}))}},
                                 {{"status", 500}},
                                 {{"status", 200}, {"json", page(Json::array({bug("c")}))}}}));
    auto vm = makeViewModel();
    vm->refreshBugs();
    // Checked before any event runs: the flag must go up inside refreshBugs, or the wait below
    // would end at once on an unloaded list.
    EXPECT_TRUE(vm->bugsLoading());
    ASSERT_TRUE(processEventsUntil([&] { return !vm->bugsLoading(); }));
    ASSERT_EQ(vm->bugReports().size(), 2u);
    EXPECT_FALSE(vm->bugsErrorMessage());

    vm->refreshBugs();
    ASSERT_TRUE(processEventsUntil([&] { return !vm->bugsLoading(); }));
    EXPECT_EQ(vm->bugsErrorMessage(), RoadmapViewModel::kBugsLoadFailed);
    EXPECT_EQ(vm->bugReports().size(), 2u);

    vm->setBugStatusFilter(BugStatus::wont_fix);
    vm->refreshBugs();
    ASSERT_TRUE(processEventsUntil([&] { return !vm->bugsLoading(); }));
    EXPECT_FALSE(vm->bugsErrorMessage());
    ASSERT_EQ(vm->bugReports().size(), 1u);
    EXPECT_EQ(vm->bugReports()[0].id, "c");
    // The newest request is the one that matters here; the status follows the paging parameters.
    EXPECT_EQ(requestsTo("GET", kBugs).back()["query"], "page=1&per_page=25&status=wont_fix");

    server()->answer("GET", kFeatures, 404);
    bool all = false;
    // The signal has to come even though the features load fails with 404, or the wait below would
    // run out.
    QObject::connect(vm.get(), &RoadmapViewModel::refreshAllFinished, [&] { all = true; });
    vm->refreshAll();
    ASSERT_TRUE(processEventsUntil([&] { return all; }));
    EXPECT_EQ(vm->featuresErrorMessage(), RoadmapViewModel::kFeaturesLoadFailed);
}

TEST_F(RoadmapViewModelTest, BugSubmissionOutcomes) {
    std::atomic<int> attachCalls = 0;
    auto vm = makeViewModel([&] {
        ++attachCalls;
        return std::optional<LogAttachment>(LogAttachment{"debug.log", "tail"});
    });
    // Three states: empty means the callback has not run, false that it ran and reported failure,
    // true that it reported success.
    std::optional<bool> result;
    auto done = [&](bool ok) { result = ok; };

    // Blank title or description: refused without a request.
    vm->submitBug(BugSeverity::crash, " \n\t", "real", "", true, done);
    // No events were processed since the call, so the callback has already run inside submitBug.
    EXPECT_EQ(result, std::optional<bool>(false));
    EXPECT_EQ(vm->bugSubmitError(), RoadmapViewModel::kTitleAndBodyRequired);
    EXPECT_FALSE(vm->isSubmittingBug());
    EXPECT_TRUE(server()->requests().empty());

    server()->answer("POST", kBugs, 201, {{"id", "abcdef1234567890"}});
    server()->answer("GET", kBugs, 200, page(Json::array({bug("abcdef1234567890")})));
    result.reset();
    vm->submitBug(BugSeverity::crash, "  Title ", "Body", "", false, done);
    EXPECT_TRUE(vm->isSubmittingBug());
    EXPECT_FALSE(vm->bugSubmitError());
    ASSERT_TRUE(processEventsUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    EXPECT_FALSE(vm->isSubmittingBug());
    // The reference is the first eight characters of the returned id: abcdef1234567890 gives
    // abcdef12.
    EXPECT_EQ(vm->bugSubmitSuccess(),
              QString::fromUtf8("Thanks \u2014 bug report submitted. Reference: abcdef12"));
    EXPECT_EQ(vm->bugReports().size(), 1u); // reloaded
    // With the attach flag off the log callback is not even called, rather than called and its
    // result dropped.
    EXPECT_EQ(attachCalls, 0);
    auto sent = Json::parse(requestsTo("POST", kBugs).back()["body"].get<std::string>());
    // Trimming serves the blank check alone: the title goes out as typed, spaces included. An
    // empty e-mail address is left out of the body instead of being sent as an empty string.
    EXPECT_EQ(sent["title"], "  Title ");
    EXPECT_FALSE(sent.contains("reply_email"));
    EXPECT_FALSE(sent.contains("log_attachments"));

    result.reset();
    vm->submitBug(BugSeverity::broken, "T", "B", "me@example.org", true, done);
    ASSERT_TRUE(processEventsUntil([&] { return result.has_value(); }));
    EXPECT_EQ(attachCalls, 1);
    sent = Json::parse(requestsTo("POST", kBugs).back()["body"].get<std::string>());
    EXPECT_EQ(sent["log_attachments"][0]["content"], "tail");
    EXPECT_EQ(sent["reply_email"], "me@example.org");

    server()->answer("POST", kBugs, 503);
    result.reset();
    vm->submitBug(BugSeverity::broken, "T", "B", "", false, done);
    ASSERT_TRUE(processEventsUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(vm->bugSubmitError(), RoadmapViewModel::kSubmitFailed);
    EXPECT_FALSE(vm->bugSubmitSuccess()); // cleared when the submission started
    EXPECT_FALSE(vm->isSubmittingBug());
}

TEST_F(RoadmapViewModelTest, FeatureSubmissionTellsNewFromMerged) {
    server()->answer("GET", kFeatures, 200, page(Json::array({feature("f1", 2)})));
    auto vm = makeViewModel();
    struct Case {
        int votes;
        QString text;
    };
    // The vote count in the reply picks the text: 0 and 1 read as a new request, 2 and above as a
    // vote merged into an existing one, with the count quoted.
    const Case cases[] = {
        {0, QString::fromUtf8("Thanks \u2014 feature request submitted.")},
        {1, QString::fromUtf8("Thanks \u2014 feature request submitted.")},
        {2, QString::fromUtf8("Thanks \u2014 your vote was added to an existing request (now 2 votes).")},
        {17, QString::fromUtf8("Thanks \u2014 your vote was added to an existing request (now 17 votes).")},
    };
    for (const auto& c : cases) {
        server()->answer("POST", kFeatures, 201, {{"id", "f1"}, {"vote_count", c.votes}});
        std::optional<bool> result;
        vm->submitFeature("Idea", "Why", "", [&](bool ok) { result = ok; });
        ASSERT_TRUE(processEventsUntil([&] { return result.has_value(); }));
        EXPECT_TRUE(*result);
        EXPECT_EQ(vm->featureSubmitSuccess(), c.text) << c.votes;
        // Each submission reloads the same one-row page, so a size that stays at 1 over four
        // rounds shows that rows are replaced, not appended.
        EXPECT_EQ(vm->featureRequests().size(), 1u);
    }
    std::optional<bool> result;
    vm->submitFeature("Idea", "", "", [&](bool ok) { result = ok; });
    EXPECT_EQ(result, std::optional<bool>(false));
    EXPECT_EQ(vm->featureSubmitError(), RoadmapViewModel::kTitleAndBodyRequired);
}

TEST_F(RoadmapViewModelTest, SubmittingLastsUntilTheReloadedListArrives) {
    server()->answer("POST", kBugs, 201, {{"id", "r1"}});
    // Holding the list reply freezes the view model between the accepted report and the reloaded
    // list, so the state in between can be checked.
    server()->route(
        "GET", kBugs,
        Json::array({{{"status", 200}, {"hold", "reload"}, {"json", page(Json::array({bug("r1")}))}}}));
    auto vm = makeViewModel();
    std::optional<bool> result;
    vm->submitBug(BugSeverity::crash, "T", "B", "", false, [&](bool ok) { result = ok; });
    ASSERT_TRUE(processEventsUntil([&] { return vm->bugSubmitSuccess().has_value(); }));
    EXPECT_TRUE(vm->isSubmittingBug());
    EXPECT_TRUE(vm->bugsLoading());
    // The success text is already set, but the caller's callback waits for the reload as well.
    EXPECT_FALSE(result);
    server()->release("reload");
    ASSERT_TRUE(processEventsUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(vm->isSubmittingBug());
    EXPECT_EQ(vm->bugReports().size(), 1u);
}

TEST_F(RoadmapViewModelTest, AnOvertakenLoadIsDropped) {
    server()->route(
        "GET", kBugs,
        Json::array({{{"status", 200}, {"hold", "first"}, {"json", page(Json::array({bug("old")}))}},
                     {{"status", 200}, {"json", page(Json::array({bug("new1"), bug("new2")}))}}}));
    auto vm = makeViewModel();
    int finished = 0;
    vm->refreshBugs([&] { ++finished; });
    // Without this wait the second request could reach the server first and take the held reply,
    // and the loads would not overlap as intended.
    ASSERT_TRUE(server()->waitForRequests(1)); // the first is held at the server
    vm->refreshBugs([&] { ++finished; });
    ASSERT_TRUE(processEventsUntil([&] { return finished == 1; }));
    // The newer load alone decides the flag: it is down although the first request is still held.
    EXPECT_FALSE(vm->bugsLoading());
    ASSERT_EQ(vm->bugReports().size(), 2u);
    server()->release("first");
    // A dropped load still runs its callback, so a caller waiting on it is not left hanging.
    ASSERT_TRUE(processEventsUntil([&] { return finished == 2; }));
    ASSERT_EQ(vm->bugReports().size(), 2u); // the late answer changed nothing
    EXPECT_EQ(vm->bugReports()[0].id, "new1");
    EXPECT_FALSE(vm->bugsLoading());
}

// A plain TEST without the server fixture, so it runs even where the server's tools are missing. A
// null client is how the view model learns that no service is configured.
TEST(RoadmapViewModelUnconfigured, WithoutAServiceNothingLoadsAndSubmissionsFail) {
    VelmoraTest::ensureQtApplication();
    RoadmapViewModel vm([] { return static_cast<TelemetryClient*>(nullptr); });
    EXPECT_FALSE(vm.isServiceConfigured());
    bool all = false;
    QObject::connect(&vm, &RoadmapViewModel::refreshAllFinished, [&] { all = true; });
    vm.refreshAll();
    // The signal arrives inside refreshAll, since there is no request to wait for.
    EXPECT_TRUE(all);
    EXPECT_FALSE(vm.bugsLoading());
    std::optional<bool> result;
    vm.submitFeature("T", "B", "", [&](bool ok) { result = ok; });
    EXPECT_EQ(result, std::optional<bool>(false));
    // Title and body are filled in, so the blank check passes and the missing client is what fails
    // the submission.
    EXPECT_EQ(vm.featureSubmitError(), RoadmapViewModel::kSubmitFailed);
}
