/*
 * Runs both roadmap lists and both forms through two shared templates, refresh() and submit(),
 * each working on a section that holds one list, its filter, its flags and the signals to emit for
 * it. Both take a generation number, hand the network call to a worker through onWorker() and
 * write the outcome into the section in a callback. An accepted submission ends with a refresh of
 * its own list, and the section counts as submitting until that load is over. The public methods
 * only choose the section, the client call and the texts.
 */
#include "App/Roadmap/RoadmapViewModel.h"

#include "App/Shared/OffThread.h"

#include "KestruneCore/Services/Telemetry/LogAttachmentBuilder.h"
#include "KestruneCore/Services/Telemetry/TelemetryContext.h"
#include "KestruneSupport/Unicode.h"

using namespace KestruneCore;

const QString RoadmapViewModel::kBugsLoadFailed =
    QStringLiteral("Could not load bug reports. Check your connection and try again.");
const QString RoadmapViewModel::kFeaturesLoadFailed =
    QStringLiteral("Could not load feature requests. Check your connection and try again.");
const QString RoadmapViewModel::kTitleAndBodyRequired = QStringLiteral("Title and description are required.");
const QString RoadmapViewModel::kSubmitFailed =
    QString::fromUtf8("Couldn't submit. Check your connection \u2014 your draft is still here.");

namespace {

// Trims only for the test; the text that is sent keeps its own spaces.
bool blank(const QString& s) {
    return KestruneSupport::trimmed(s.toStdString()).empty();
}

} // namespace

// Empty arguments are replaced by defaults here, so client_ can be called without testing the
// function first. The pointer it returns can still be null, and each request checks for that.
RoadmapViewModel::RoadmapViewModel(ClientSource client, AttachLog attachLog, QObject* parent)
    : QObject(parent),
      client_(client ? std::move(client) : ClientSource([] { return TelemetryContext::shared().client(); })),
      attachLog_(attachLog ? std::move(attachLog) : AttachLog([] {
          return LogAttachmentBuilder::attachDebugLog(LogAttachmentBuilder::kDefaultMaxLines);
      })) {
    // The templates know a section only through these members. The two signal pointers have no
    // initial value in Section, so they must be set before the first refresh or submission.
    bugs_.loadFailed = kBugsLoadFailed;
    bugs_.listChanged = &RoadmapViewModel::bugsChanged;
    bugs_.formChanged = &RoadmapViewModel::bugFormChanged;
    features_.loadFailed = kFeaturesLoadFailed;
    features_.listChanged = &RoadmapViewModel::featuresChanged;
    features_.formChanged = &RoadmapViewModel::featureFormChanged;
}

RoadmapViewModel::~RoadmapViewModel() = default;

// `work` runs beside the GUI thread, so the lambdas passed as `work` hold copies of the filter and
// the texts and never touch a section. Reading and writing sections belongs in `apply`.
template <class Result>
void RoadmapViewModel::onWorker(std::function<Result()> work, std::function<void(Result)> apply) {
    runOffThread(this, std::move(work), std::move(apply));
}

void RoadmapViewModel::setBugStatusFilter(std::optional<BugStatus> status) {
    if (bugs_.filter == status)
        return;
    bugs_.filter = status;
    emit bugsChanged();
}

void RoadmapViewModel::setFeatureStatusFilter(std::optional<FeatureStatus> status) {
    if (features_.filter == status)
        return;
    features_.filter = status;
    emit featuresChanged();
}

void RoadmapViewModel::clearBugSubmitSuccess() {
    bugs_.submitSuccess.reset();
    emit bugsChanged();
}

void RoadmapViewModel::clearFeatureSubmitSuccess() {
    features_.submitSuccess.reset();
    emit featuresChanged();
}

void RoadmapViewModel::refreshAll() {
    // The features start once the bug load has ended, whether it succeeded or not. Without a
    // client both steps run at once, and refreshAllFinished() is emitted before this method
    // returns.
    refreshBugs([this] { refreshFeatures([this] { emit refreshAllFinished(); }); });
}

template <class S, class Fetch>
void RoadmapViewModel::refresh(S& section, Fetch fetch, std::function<void()> then) {
    TelemetryClient* client = client_();
    // Without a client the section keeps its items and messages as they are. `then` still runs, so
    // a chain built on it comes to its end.
    if (!client) {
        if (then)
            then();
        return;
    }
    // If load 1 is still running when a second call raises the counter to 2, the answer to load 1
    // finds 1 != 2 and leaves items, error and loading flag alone; load 2 settles them.
    const std::uint64_t generation = ++section.loadGeneration;
    section.loading = true;
    section.errorMessage.reset();
    emit(this->*section.listChanged)();
    using Page = decltype(fetch(client, section.filter));
    // The filter is copied now, so a change made while the request runs counts only for the next
    // load.
    onWorker<Page>([client, fetch, filter = section.filter] { return fetch(client, filter); },
                   [this, &section, generation, then = std::move(then)](Page page) {
                       // Only the newest load may change the list; an overtaken answer is dropped.
                       if (generation == section.loadGeneration) {
                           // A failed load keeps the items already shown and sets the message
                           // beside them.
                           if (page)
                               section.items = std::move(page->data);
                           else
                               section.errorMessage = section.loadFailed;
                           section.loading = false;
                           emit(this->*section.listChanged)();
                       }
                       // Runs for an overtaken load too: refreshAll() and submit() wait on it, and
                       // a skipped call would leave the form marked as submitting.
                       if (then)
                           then();
                   });
}

void RoadmapViewModel::refreshBugs(std::function<void()> then) {
    refresh(
        bugs_, [](TelemetryClient* c, std::optional<BugStatus> s) { return c->listBugReports(kPage, s); },
        std::move(then));
}

void RoadmapViewModel::refreshFeatures(std::function<void()> then) {
    refresh(
        features_,
        [](TelemetryClient* c, std::optional<FeatureStatus> s) { return c->listFeatureRequests(kPage, s); },
        std::move(then));
}

// `done` receives true once the service has accepted the entry, even when the reload that follows
// fails.
template <class S, class Answer>
void RoadmapViewModel::submit(S& section, const QString& title, const QString& body,
                              std::function<std::optional<Answer>()> work,
                              std::function<QString(const Answer&)> successText,
                              std::function<void(std::function<void()>)> reload, Done done) {
    auto report = [done](bool accepted) {
        if (done)
            done(accepted);
    };
    // Checked before the generation is raised, so a rejected form does not overtake a submission
    // that is still running.
    if (blank(title) || blank(body)) {
        section.submitError = kTitleAndBodyRequired;
        emit(this->*section.formChanged)();
        report(false);
        return;
    }
    // Counted apart from loadGeneration, so that reloading the list does not overtake a
    // submission.
    const std::uint64_t generation = ++section.submitGeneration;
    section.submitting = true;
    section.submitError.reset();
    section.submitSuccess.reset();
    emit(this->*section.formChanged)();
    // The success text is announced by the list's signal, the error and the progress by the
    // form's. Clearing both texts therefore needs both signals.
    emit(this->*section.listChanged)();
    auto finish = [this, &section, generation, report, successText, reload](std::optional<Answer> answer) {
        // A newer submission owns the texts and the flag now, so this one changes nothing and
        // reloads nothing. Its caller still learns whether the entry was accepted.
        if (generation != section.submitGeneration) {
            report(answer.has_value());
            return;
        }
        if (!answer) {
            section.submitError = kSubmitFailed;
            section.submitting = false;
            emit(this->*section.formChanged)();
            report(false);
            return;
        }
        section.submitSuccess = successText(*answer);
        emit(this->*section.listChanged)();
        // The form shows its progress until the reloaded list has arrived.
        reload([this, &section, generation, report] {
            // Another submission may have started during the reload; the flag is then left for
            // that one to clear.
            if (generation == section.submitGeneration) {
                section.submitting = false;
                emit(this->*section.formChanged)();
            }
            report(true);
        });
    };
    // Empty when there was no client. The form then fails like a request without an answer, and
    // `done` runs before submit() returns.
    if (!work) {
        finish(std::nullopt);
        return;
    }
    onWorker<std::optional<Answer>>(std::move(work), std::move(finish));
}

void RoadmapViewModel::submitBug(BugSeverity severity, const QString& title, const QString& body,
                                 const QString& replyEmail, bool attachLog, Done done) {
    std::function<std::optional<std::string>()> work;
    if (TelemetryClient* client = client_()) {
        // An empty function stands for "no log wanted". The worker then skips the excerpt, just as
        // the report goes out without an attachment when the excerpt yields nothing.
        AttachLog attach = attachLog ? attachLog_ : AttachLog();
        // The texts are converted to strings the worker owns, because the references passed in may
        // be gone by the time it runs.
        work = [client, severity, t = title.toStdString(), b = body.toStdString(),
                r = replyEmail.toStdString(), attach] {
            std::optional<std::vector<LogAttachment>> attachments;
            if (attach)
                if (auto a = attach())
                    attachments = std::vector<LogAttachment>{std::move(*a)};
            return client->submitBugReport(severity, t, b, r, std::nullopt, attachments);
        };
    }
    submit<BugSection, std::string>(
        bugs_, title, body, std::move(work),
        [](const std::string& id) {
            // An id of 36 characters is cut to its first 8; one shorter than that is shown whole.
            return QString::fromUtf8("Thanks \u2014 bug report submitted. Reference: ") +
                   QString::fromStdString(id).left(kReferenceLength);
        },
        [this](std::function<void()> then) { refreshBugs(std::move(then)); }, std::move(done));
}

void RoadmapViewModel::submitFeature(const QString& title, const QString& body, const QString& replyEmail,
                                     Done done) {
    std::function<std::optional<TelemetryClient::FeatureSubmission>()> work;
    if (TelemetryClient* client = client_())
        work = [client, t = title.toStdString(), b = body.toStdString(), r = replyEmail.toStdString()] {
            return client->submitFeatureRequest(t, b, r);
        };
    submit<FeatureSection, TelemetryClient::FeatureSubmission>(
        features_, title, body, std::move(work),
        [](const TelemetryClient::FeatureSubmission& answer) {
            // Two or more votes: the service merged the proposal into an existing request.
            if (answer.voteCount < kMergedVoteThreshold)
                return QString::fromUtf8("Thanks \u2014 feature request submitted.");
            // With the threshold at 2, a count of 1 takes the plain thanks above, while 3 gives
            // "now 3 votes".
            return QString::fromUtf8(
                       "Thanks \u2014 your vote was added to an existing request (now %1 votes).")
                .arg(QString::fromStdString(std::to_string(answer.voteCount)));
        },
        [this](std::function<void()> then) { refreshFeatures(std::move(then)); }, std::move(done));
}
