/*
 * Shows the bug reports held by the RoadmapViewModel through the list view of FeedbackListView.
 * The overrides pass loading, error, success and filter state between the base class and the
 * model, and bugsChanged triggers sync. addRows turns the model's reports into row widgets, and
 * prettyDate gives each one its relative age.
 */
#include "App/Roadmap/BugReportsView.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "App/Roadmap/BugReportForm.h"
#include "App/Roadmap/RoadmapStyle.h"
#include "App/Roadmap/RoadmapViewModel.h"
#include "App/Shared/ClampedLabel.h"
#include "App/Shared/Formatters.h"

using namespace KestruneCore;

namespace {

// The names follow the order of kAllBugStatuses, on which the index arithmetic of the filter
// methods depends.
QStringList bugStatusNames() {
    QStringList out;
    for (BugStatus s : kAllBugStatuses)
        out << QString::fromStdString(displayName(s));
    return out;
}

// A zone is required: "Z" or an offset after the time.
bool hasZone(const QString& s) {
    if (s.endsWith(QLatin1Char('Z')))
        return true;
    // An offset such as "+02:00" fills the last six characters, with the sign sixth from the end
    // and the colon third. A bare time ending in "10:00:00" fails because its sixth character from
    // the end is a colon.
    return s.size() > 6 && (s[s.size() - 6] == QLatin1Char('+') || s[s.size() - 6] == QLatin1Char('-')) &&
           s[s.size() - 3] == QLatin1Char(':');
}

} // namespace

BugReportsView::BugReportsView(RoadmapViewModel& vm, QWidget* parent) : FeedbackListView(vm, parent) {
    build({tr("Report a Bug"), "exclamationmark.bubble.fill", "checkmark.circle",
           QString::fromUtf8("No bug reports yet \u2014 you could be the first."), bugStatusNames(), 540});
    connect(&vm_, &RoadmapViewModel::bugsChanged, this, &BugReportsView::sync);
}

std::string BugReportsView::prettyDate(const std::string& createdAt, KestruneSupport::Date now) {
    const QString text = QString::fromStdString(createdAt);
    QDateTime when;
    // Qt's ISO parser would also accept a date alone and would read a time without a zone as local
    // time, so both are refused before parsing and leave `when` invalid.
    if (text.contains(QLatin1Char('T')) && hasZone(text))
        when = QDateTime::fromString(text, Qt::ISODateWithMs);
    // The difference is stamp minus now, so the past is negative: a report made two hours ago
    // gives -7200. An invalid stamp gives 0.
    const double seconds =
        when.isValid() ? static_cast<double>(when.toMSecsSinceEpoch()) / 1000.0 - now.timeIntervalSince1970
                       : 0.0;
    return Formatters::relativeDate(seconds);
}

void BugReportsView::refresh() {
    vm_.refreshBugs();
}

// Index 0, or a negative one, removes the filter; index 1 selects the first element of
// kAllBugStatuses, hence the subtraction.
void BugReportsView::applyFilterIndex(int index) {
    vm_.setBugStatusFilter(
        index <= 0 ? std::nullopt
                   : std::optional<BugStatus>(kAllBugStatuses[static_cast<std::size_t>(index - 1)]));
}

// The inverse of applyFilterIndex. It holds only while each enum value equals its position in
// kAllBugStatuses: value 2 gives index 3, which maps back to element 2.
int BugReportsView::filterIndex() const {
    const auto f = vm_.bugStatusFilter();
    return f ? static_cast<int>(*f) + 1 : 0;
}

bool BugReportsView::loading() const {
    return vm_.bugsLoading();
}

std::optional<QString> BugReportsView::errorMessage() const {
    return vm_.bugsErrorMessage();
}

bool BugReportsView::isEmpty() const {
    return vm_.bugReports().empty();
}

std::optional<QString> BugReportsView::successMessage() const {
    return vm_.bugSubmitSuccess();
}

void BugReportsView::clearSuccess() {
    vm_.clearBugSubmitSuccess();
}

void BugReportsView::addRows(QVBoxLayout* rows) {
    // Taken once, so that the ages in all rows are measured from the same instant.
    const KestruneSupport::Date now = KestruneSupport::Date::now();
    for (const auto& report : vm_.bugReports()) {
        auto* content = new QWidget;
        auto* v = new QVBoxLayout(content);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(6);
        auto* top = new QHBoxLayout;
        top->setSpacing(8);
        top->addWidget(makeSeverityBadge(report.severity), 0, Qt::AlignVCenter);
        auto* title = new ClampedLabel(QString::fromStdString(report.title), 2);
        styleText(title, 13, QFont::DemiBold);
        // The title takes the spare width, which keeps the severity badge at the left edge and the
        // status badge at the right.
        top->addWidget(title, 1);
        top->addWidget(makeBugStatusBadge(report.status), 0, Qt::AlignVCenter);
        v->addLayout(top);
        auto* body = new ClampedLabel(QString::fromStdString(report.body), 3);
        styleText(body, 12, QFont::Normal, secondaryTextColor());
        v->addWidget(body);
        auto* date = new QLabel(QString::fromStdString(prettyDate(report.created_at, now)));
        date->setTextFormat(Qt::PlainText);
        styleText(date, 11, QFont::Normal, tertiaryTextColor());
        v->addWidget(date);
        rows->addWidget(rowFrame(content));
    }
}

// The view is the form's parent, so Qt destroys the form with it if it still exists then.
FeedbackForm* BugReportsView::makeForm() {
    return new BugReportForm(vm_, this);
}
