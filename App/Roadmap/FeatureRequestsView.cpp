/*
 * Fills the shared feedback list with the view model's feature requests. The base class drives it:
 * build() lays out the frame, and each featuresChanged signal runs the base's sync(), which reads
 * the current state through the small overrides here and calls addRows() to create the rows anew.
 * In the filter, index 0 means all statuses, so status positions are shifted by one.
 */
#include "App/Roadmap/FeatureRequestsView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "App/Roadmap/FeatureRequestForm.h"
#include "App/Roadmap/RoadmapStyle.h"
#include "App/Roadmap/RoadmapViewModel.h"
#include "App/Shared/ClampedLabel.h"

using namespace KestruneCore;

namespace {

// Lists the filter entries in the order of kAllFeatureStatuses. applyFilterIndex() turns a combo
// box position back into a status through the same array, so the two must not use different
// orders.
QStringList featureStatusNames() {
    QStringList out;
    for (FeatureStatus s : kAllFeatureStatuses)
        out << QString::fromStdString(displayName(s));
    return out;
}

} // namespace

FeatureRequestsView::FeatureRequestsView(RoadmapViewModel& vm, QWidget* parent)
    : FeedbackListView(vm, parent) {
    build({tr("Request a Feature"), "lightbulb.fill", "lightbulb",
           QString::fromUtf8("No feature requests yet \u2014 what would you like to see?"),
           featureStatusNames(), 460});
    connect(&vm_, &RoadmapViewModel::featuresChanged, this, &FeatureRequestsView::sync);
}

void FeatureRequestsView::refresh() {
    vm_.refreshFeatures();
}

void FeatureRequestsView::applyFilterIndex(int index) {
    // Index 0 clears the filter, and index 2 selects kAllFeatureStatuses[1].
    vm_.setFeatureStatusFilter(
        index <= 0 ? std::nullopt
                   : std::optional<FeatureStatus>(kAllFeatureStatuses[static_cast<std::size_t>(index - 1)]));
}

int FeatureRequestsView::filterIndex() const {
    const auto f = vm_.featureStatusFilter();
    // Uses the status's numeric value as its array position. This agrees with applyFilterIndex()
    // only while kAllFeatureStatuses lists the statuses by value from 0: a status of value 2 gives
    // index 3.
    return f ? static_cast<int>(*f) + 1 : 0;
}

bool FeatureRequestsView::loading() const {
    return vm_.featuresLoading();
}

std::optional<QString> FeatureRequestsView::errorMessage() const {
    return vm_.featuresErrorMessage();
}

bool FeatureRequestsView::isEmpty() const {
    return vm_.featureRequests().empty();
}

std::optional<QString> FeatureRequestsView::successMessage() const {
    return vm_.featureSubmitSuccess();
}

void FeatureRequestsView::clearSuccess() {
    vm_.clearFeatureSubmitSuccess();
}

void FeatureRequestsView::addRows(QVBoxLayout* rows) {
    for (const auto& request : vm_.featureRequests()) {
        auto* content = new QWidget;
        auto* h = new QHBoxLayout(content);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(12);
        auto* votes = new QWidget;
        // The fixed width makes the titles of all rows start at the same place, however many
        // digits a count has.
        votes->setFixedWidth(48);
        auto* vl = new QVBoxLayout(votes);
        vl->setContentsMargins(0, 4, 0, 0);
        vl->setSpacing(1);
        auto* count = new QLabel(QString::fromStdString(std::to_string(request.vote_count)));
        count->setAlignment(Qt::AlignCenter);
        styleText(count, 18, QFont::Bold, palette().color(QPalette::Highlight));
        auto* caption = new QLabel(tr("votes"));
        caption->setAlignment(Qt::AlignCenter);
        styleText(caption, 9, QFont::Normal, secondaryTextColor());
        vl->addWidget(count);
        vl->addWidget(caption);
        vl->addStretch();
        h->addWidget(votes, 0, Qt::AlignTop);
        auto* text = new QVBoxLayout;
        text->setSpacing(6);
        auto* top = new QHBoxLayout;
        auto* title = new ClampedLabel(QString::fromStdString(request.title), 2);
        styleText(title, 13, QFont::DemiBold);
        top->addWidget(title, 1);
        top->addWidget(makeFeatureStatusBadge(request.status), 0, Qt::AlignVCenter);
        text->addLayout(top);
        auto* body = new ClampedLabel(QString::fromStdString(request.body), 3);
        styleText(body, 12, QFont::Normal, secondaryTextColor());
        text->addWidget(body);
        h->addLayout(text, 1);
        rows->addWidget(rowFrame(content));
    }
}

FeedbackForm* FeatureRequestsView::makeForm() {
    // With this view as parent, the window-modal form blocks the window the list is in.
    return new FeatureRequestForm(vm_, this);
}
