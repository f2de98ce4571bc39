/*
 * Switches between the list of bug reports and the list of feature requests, which work on one
 * view model owned by the tab. The constructor builds either a notice, when the view model reports
 * no configured service, or the picker with both lists; after the notice, the pointers to picker,
 * stack and lists stay null. Button ids, stack pages and Section values share one numbering, so a
 * click converts directly into a section. The constructor itself requests no data; that is left to
 * startFirstLoad().
 */
#include "App/Roadmap/RoadmapTab.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "App/Roadmap/BugReportsView.h"
#include "App/Roadmap/FeatureRequestsView.h"
#include "App/Roadmap/FeedbackForm.h"
#include "App/Roadmap/RoadmapStyle.h"
#include "App/Roadmap/RoadmapViewModel.h"
#include "App/Shared/EmptyStateView.h"
#include "KestruneCore/Services/Telemetry/TelemetryContext.h"

namespace {
constexpr int kMaxPickerWidth = 600;
}

// A null argument is replaced by a new view model, so vm_ can be dereferenced everywhere without a
// check.
RoadmapTab::RoadmapTab(std::unique_ptr<RoadmapViewModel> vm, QWidget* parent)
    : QWidget(parent), vm_(vm ? std::move(vm) : std::make_unique<RoadmapViewModel>()) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    if (!vm_->isServiceConfigured()) {
        outer->addWidget(new EmptyStateView(
            "exclamationmark.bubble", tr("The web service is not configured"),
            tr("This build names no address for Velmora's web service, so nothing is sent and bug reports "
               "and "
               "feature requests cannot be listed here. An https address can be set with the program option "
               "--web-service or the setting %1.")
                .arg(QString::fromLatin1(KestruneCore::TelemetryContext::kBaseURLKey))));
        return;
    }

    auto* pickerBox = new QWidget;
    pickerBox->setMaximumWidth(kMaxPickerWidth);
    auto* pl = new QHBoxLayout(pickerBox);
    pl->setContentsMargins(24, 16, 24, 12);
    pl->setSpacing(0);
    segments_ = new QButtonGroup(this);
    segments_->setExclusive(true);
    const QString titles[] = {tr("Bug Reports"), tr("Feature Requests")};
    for (int i = 0; i < 2; ++i) {
        auto* b = new QPushButton(titles[i]);
        b->setCheckable(true);
        // Checks the first button to match section_, which starts as bugs, and the stack's first
        // page.
        b->setChecked(i == 0);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        segments_->addButton(b, i);
        pl->addWidget(b);
    }
    auto* pickerRow = new QHBoxLayout;
    pickerRow->addWidget(pickerBox);
    outer->addLayout(pickerRow);
    outer->addWidget(makeDivider());

    content_ = new QStackedWidget;
    bugs_ = new BugReportsView(*vm_);
    features_ = new FeatureRequestsView(*vm_);
    content_->addWidget(bugs_);
    content_->addWidget(features_);
    outer->addWidget(content_, 1);
    // idClicked reports clicks only, so the setChecked() call in setSection() does not lead back
    // here.
    connect(segments_, &QButtonGroup::idClicked, this,
            [this](int id) { setSection(static_cast<Section>(id)); });
}

RoadmapTab::~RoadmapTab() = default;

void RoadmapTab::setSection(Section section) {
    section_ = section;
    // Without a service there is no stack to switch, yet the chosen section is still remembered
    // for section().
    if (!content_)
        return;
    content_->setCurrentIndex(static_cast<int>(section));
    if (auto* b = segments_->button(static_cast<int>(section)))
        b->setChecked(true);
}

void RoadmapTab::startFirstLoad() {
    if (loaded_)
        return;
    // Set before the call, so that a second call arriving during refreshAll() does not start
    // another load.
    loaded_ = true;
    vm_->refreshAll();
}
