#pragma once

#include <memory>

#include <QWidget>

#include "App/Roadmap/RoadmapViewModel.h"

class QButtonGroup;
class QStackedWidget;
class BugReportsView;
class FeatureRequestsView;

// The fifth main tab: a segmented control over the bug reports and the feature requests, both
// served by one view model that lives as long as the tab. The window keeps the tab built and
// starts its first load when it is first shown. Without a configured web service the tab says
// so and loads nothing.
class RoadmapTab : public QWidget {
    Q_OBJECT
public:
    enum class Section { bugs, features };

    // Tests hand in a view model of their own; the program's tab makes its own.
    explicit RoadmapTab(std::unique_ptr<RoadmapViewModel> vm = nullptr, QWidget* parent = nullptr);
    ~RoadmapTab() override;

    RoadmapViewModel& viewModel() { return *vm_; }
    Section section() const { return section_; }
    void setSection(Section section);
    BugReportsView* bugReports() const { return bugs_; }
    FeatureRequestsView* featureRequests() const { return features_; }
    // Runs the first refreshAll() once; later calls do nothing.
    void startFirstLoad();

private:
    std::unique_ptr<RoadmapViewModel> vm_;
    Section section_ = Section::bugs;
    QButtonGroup* segments_ = nullptr;
    QStackedWidget* content_ = nullptr;
    BugReportsView* bugs_ = nullptr;
    FeatureRequestsView* features_ = nullptr;
    bool loaded_ = false;
};
