/*
 * Checks the roadmap widgets through their own controls: list states, filter, submission forms,
 * banner, tab and small display helpers. Most tests build a view over a view model, click or type
 * as a user would, and compare the widgets with the view model's state while the loopback server
 * answers. The view model owns the submission and its result, while forms come and go, so several
 * checks look at both sides. The last two tests need no server and run without the fixture.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include "App/Roadmap/BugReportForm.h"
#include "App/Roadmap/BugReportsView.h"
#include "App/Roadmap/FeatureRequestsView.h"
#include "App/Roadmap/RoadmapStyle.h"
#include "App/Roadmap/RoadmapTab.h"
#include "App/Shared/ClampedLabel.h"
#include "App/Shared/EmptyStateView.h"
#include "App/Shared/GradeStyle.h"
#include "tests/App/RoadmapTestSupport.h"

using namespace KestruneCore;
using State = FeedbackListView::State;
using KestruneSupport::Json;
using VelmoraTest::processEventsUntil;

namespace {
constexpr const char* kBugsRoute = "/api/v1/bug-reports";
constexpr const char* kFeaturesRoute = "/api/v1/feature-requests";

// The top widgets here are never shown on screen, so isVisible would be false throughout.
// isVisibleTo tells whether w would appear if top were shown.
bool shown(QWidget* w, QWidget* top) {
    return w->isVisibleTo(top);
}
} // namespace

class RoadmapWidgetTest : public RoadmapServerTest {};

TEST_F(RoadmapWidgetTest, TheFourListStates) {
    // One reply per load, in order: a held empty page, three rows, a held single row, then a
    // failure. The held ones let the test look at the view while a load is running.
    server()->route(
        "GET", kBugsRoute,
        Json::array({{{"status", 200}, {"hold", "first"}, {"json", page(Json::array())}},
                     {{"status", 200}, {"json", page(Json::array({bug("a"), bug("b"), bug("c")}))}},
                     {{"status", 200}, {"hold", "reload"}, {"json", page(Json::array({bug("a")}))}},
                     {{"status", 500}}}));
    auto vm = makeViewModel();
    BugReportsView view(*vm);
    view.resize(800, 600);
    // Before the first load the view already counts as empty, not as loading.
    EXPECT_EQ(view.state(), State::empty);

    vm->refreshBugs();
    EXPECT_EQ(view.state(), State::loading);
    EXPECT_FALSE(view.refreshButton()->isEnabled());
    server()->release("first");
    ASSERT_TRUE(processEventsUntil([&] { return !vm->bugsLoading(); }));
    EXPECT_EQ(view.state(), State::empty);
    EXPECT_TRUE(view.refreshButton()->isEnabled());

    view.refreshButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return !vm->bugsLoading(); }));
    EXPECT_EQ(view.state(), State::list);
    EXPECT_EQ(view.rows().size(), 3);

    // A reload over rows keeps them shown; only the refresh button waits.
    view.refreshButton()->click();
    EXPECT_EQ(view.state(), State::list);
    EXPECT_FALSE(view.refreshButton()->isEnabled());
    server()->release("reload");
    ASSERT_TRUE(processEventsUntil([&] { return !vm->bugsLoading(); }));
    EXPECT_EQ(view.rows().size(), 1);

    // An error hides older rows until a later load succeeds.
    view.refreshButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return !vm->bugsLoading(); }));
    EXPECT_EQ(view.state(), State::error);
    EXPECT_EQ(view.errorLabel()->text(), RoadmapViewModel::kBugsLoadFailed);
    // The view model keeps its row after the failure; it is the view that puts the error in front
    // of it.
    EXPECT_EQ(vm->bugReports().size(), 1u);
    // Replaces the failing reply so that the retry can succeed.
    server()->answer("GET", kBugsRoute, 200, page(Json::array({bug("z")})));
    view.retryButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return !vm->bugsLoading(); }));
    EXPECT_EQ(view.state(), State::list);
}

TEST_F(RoadmapWidgetTest, TheFilterLoadsWithItsStatusAndAllSendsNone) {
    server()->answer("GET", kFeaturesRoute, 200, page(Json::array()));
    auto vm = makeViewModel();
    FeatureRequestsView view(*vm);
    ASSERT_EQ(view.filter()->count(), 5);
    EXPECT_EQ(view.filter()->itemText(0), "All");
    EXPECT_EQ(view.filter()->itemText(2), "Planned");
    // Changing the index is enough to start a load; no refresh is asked for.
    view.filter()->setCurrentIndex(2);
    EXPECT_EQ(vm->featureStatusFilter(), FeatureStatus::planned);
    // Each load ends before the next change, so the two recorded requests have a known order.
    ASSERT_TRUE(processEventsUntil([&] { return !vm->featuresLoading(); }));
    view.filter()->setCurrentIndex(0);
    ASSERT_TRUE(processEventsUntil([&] { return !vm->featuresLoading(); }));
    const auto requests = requestsTo("GET", kFeaturesRoute);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["query"], "page=1&per_page=25&status=planned");
    EXPECT_EQ(requests[1]["query"], "page=1&per_page=25");
    EXPECT_EQ(view.state(), State::empty);
}

TEST_F(RoadmapWidgetTest, SendButtonRulesAndTheSuccessBanner) {
    server()->route("POST", kBugsRoute,
                    Json::array({{{"status", 201}, {"hold", "send"}, {"json", {{"id", "0123456789"}}}}}));
    server()->answer("GET", kBugsRoute, 200, page(Json::array({bug("0123456789")})));
    auto vm = makeViewModel();
    BugReportsView view(*vm);
    view.actionButton()->click();
    auto* form = qobject_cast<BugReportForm*>(view.openForm());
    ASSERT_NE(form, nullptr);
    // A new form starts with severity broken and the log attached, but with nothing to send.
    EXPECT_EQ(form->severity(), BugSeverity::broken);
    EXPECT_TRUE(form->attachLogToggle()->isChecked());
    EXPECT_FALSE(form->sendButton()->isEnabled());
    form->titleField()->setText("  ");
    EXPECT_FALSE(form->sendButton()->isEnabled());
    form->bodyField()->setPlainText("\n");
    EXPECT_TRUE(form->sendButton()->isEnabled()); // blanks count until the view model trims
    form->sendButton()->click();
    // The refusal comes back within the click, with no request sent, so it can be checked at once.
    EXPECT_EQ(vm->bugSubmitError(), RoadmapViewModel::kTitleAndBodyRequired);
    EXPECT_TRUE(shown(form->errorLabel(), form));
    EXPECT_EQ(view.openForm(), form); // stays open with its text
    EXPECT_EQ(form->titleField()->text(), "  ");

    form->titleField()->setText("Crash on start");
    form->bodyField()->setPlainText("Steps");
    form->attachLogToggle()->setChecked(false);
    form->sendButton()->click();
    // While the reply is held the form blocks a second send, shows progress and drops the error of
    // the refused attempt.
    EXPECT_FALSE(form->sendButton()->isEnabled());
    EXPECT_TRUE(shown(form->progressBar(), form));
    EXPECT_FALSE(shown(form->errorLabel(), form));
    server()->release("send");
    // The form closes itself on success, and the banner takes over the message. Its reference is
    // cut to eight characters: 0123456789 gives 01234567.
    ASSERT_TRUE(processEventsUntil([&] { return view.openForm() == nullptr; }));
    EXPECT_TRUE(shown(view.banner(), &view));
    EXPECT_EQ(view.bannerLabel()->text(),
              QString::fromUtf8("Thanks \u2014 bug report submitted. Reference: 01234567"));
    EXPECT_EQ(view.state(), State::list);
    view.bannerCloseButton()->click();
    // Closing the banner clears the message in the view model too, rather than just hiding the
    // widget.
    EXPECT_FALSE(vm->bugSubmitSuccess());
    EXPECT_FALSE(shown(view.banner(), &view));
}

TEST_F(RoadmapWidgetTest, ALateSuccessLeavesAReopenedFormOpen) {
    server()->route(
        "POST", kFeaturesRoute,
        Json::array({{{"status", 201}, {"hold", "send"}, {"json", {{"id", "f"}, {"vote_count", 1}}}}}));
    server()->answer("GET", kFeaturesRoute, 200, page(Json::array({feature("f")})));
    auto vm = makeViewModel();
    FeatureRequestsView view(*vm);
    view.actionButton()->click();
    // A QPointer turns null when its form is deleted, which lets the test see the form go without
    // touching freed memory.
    QPointer<FeedbackForm> first = view.openForm();
    first->titleField()->setText("Idea");
    first->bodyField()->setPlainText("Why");
    first->sendButton()->click();
    // The request has to be at the server before the cancel, so that a submission really is under
    // way when its form closes.
    ASSERT_TRUE(server()->waitForRequests(1));
    first->cancelButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return first.isNull(); }));

    // Nothing has been loaded yet, so the list is empty and its own button can open the second
    // form.
    view.emptyActionButton()->click();
    QPointer<FeedbackForm> second = view.openForm();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->titleField()->text().isEmpty());
    EXPECT_FALSE(second->sendButton()->isEnabled());
    EXPECT_TRUE(shown(second->progressBar(), second)); // the shared submission still runs
    server()->release("send");
    ASSERT_TRUE(processEventsUntil([&] { return !vm->isSubmittingFeature(); }));
    // One more round of events gives a late close the chance to happen before the form is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(second);
    EXPECT_EQ(view.openForm(), second.data());
    // The outcome still reaches the banner although the form that sent it is gone.
    EXPECT_TRUE(
        view.bannerLabel()->text().startsWith(QString::fromUtf8("Thanks \u2014 feature request submitted.")));
}

TEST_F(RoadmapWidgetTest, TheTabStartsOnBugsAndLoadsBothListsOnce) {
    server()->answer("GET", kBugsRoute, 200, page(Json::array({bug("a")})));
    server()->answer("GET", kFeaturesRoute, 200, page(Json::array({feature("f", 41), feature("g", 1)})));
    RoadmapTab tab(makeViewModel());
    EXPECT_EQ(tab.section(), RoadmapTab::Section::bugs);
    bool loaded = false;
    QObject::connect(&tab.viewModel(), &RoadmapViewModel::refreshAllFinished, [&] { loaded = true; });
    tab.startFirstLoad();
    // The second call must add nothing: two requests in all, one for each list, not four.
    tab.startFirstLoad();
    ASSERT_TRUE(processEventsUntil([&] { return loaded; }));
    EXPECT_EQ(server()->requests().size(), 2u);
    // This change starts a reload that the test doesn't wait for; TearDown lets it end while the
    // client still exists.
    tab.bugReports()->filter()->setCurrentIndex(3); // a filter survives switching sections
    tab.setSection(RoadmapTab::Section::features);
    EXPECT_EQ(tab.featureRequests()->state(), State::list);
    EXPECT_EQ(tab.featureRequests()->rows().size(), 2);
    tab.setSection(RoadmapTab::Section::bugs);
    EXPECT_EQ(tab.bugReports()->filter()->currentIndex(), 3);
}

TEST(RoadmapWidgets, AnUnconfiguredServiceIsSaidNotLoaded) {
    VelmoraTest::ensureQtApplication();
    RoadmapTab tab(std::make_unique<RoadmapViewModel>([] { return static_cast<TelemetryClient*>(nullptr); }));
    // Without a service the list view is not created, so callers must expect null here.
    EXPECT_EQ(tab.bugReports(), nullptr);
    auto* notice = tab.findChild<EmptyStateView*>();
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->title(), "The web service is not configured");
    // Must cope with the absent lists; getting past this call is the whole check.
    tab.startFirstLoad();
}

TEST(RoadmapWidgets, BadgesRelativeDatesAndClampedText) {
    VelmoraTest::ensureQtApplication();
    // The badge has no parent widget to delete it, so the test owns it.
    std::unique_ptr<RoadmapBadge> crash(makeSeverityBadge(BugSeverity::crash));
    EXPECT_EQ(crash->text(), "Crash");
    EXPECT_EQ(crash->foreground(), GradeStyle::red());
    // QColor stores alpha as an integer, so the value read back is only close to 0.18.
    EXPECT_NEAR(crash->background().alphaF(), 0.18, 0.01);
    std::unique_ptr<RoadmapBadge> planned(makeFeatureStatusBadge(FeatureStatus::planned));
    EXPECT_EQ(planned->foreground(), GradeStyle::purple());
    std::unique_ptr<RoadmapBadge> wontFix(makeBugStatusBadge(BugStatus::wont_fix));
    EXPECT_EQ(wontFix->text(), "Won't fix");

    // A fixed current time keeps the expected texts independent of the clock.
    const KestruneSupport::Date now{1714557600}; // 2024-05-01 10:00:00 UTC
    EXPECT_EQ(BugReportsView::prettyDate("2024-04-28T10:00:00Z", now), "3 days ago");
    // The gap is 2 hours and half a second: the fraction has to parse, and the result is cut to
    // whole hours.
    EXPECT_EQ(BugReportsView::prettyDate("2024-05-01T07:59:59.500Z", now), "2 hr. ago");
    // The offset counts: 12:00 at +02:00 is 10:00 UTC, exactly the fixed time.
    EXPECT_EQ(BugReportsView::prettyDate("2024-05-01T12:00:00+02:00", now), "now");
    EXPECT_EQ(BugReportsView::prettyDate("2024-05-01T12:00:00Z", now), "in 2 hr.");
    // Text that is not a date, or is empty, reads as "now" instead of failing.
    EXPECT_EQ(BugReportsView::prettyDate("yesterday", now), "now");
    EXPECT_EQ(BugReportsView::prettyDate("", now), "now");

    // A thousand characters cannot fit in two lines of 200 pixels, so the second line must end in
    // an ellipsis (U+2026).
    ClampedLabel label(QString("word ").repeated(200), 2);
    label.resize(200, 100);
    const auto lines = label.visibleLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
    ClampedLabel shortText("<b>not markup</b>", 3);
    // The tags come back as typed: text from users is shown literally, not read as rich text.
    EXPECT_EQ(shortText.visibleLines(2000), QStringList{"<b>not markup</b>"});
}
