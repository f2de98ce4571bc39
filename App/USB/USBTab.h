#pragma once

#include <functional>
#include <memory>

#include <QPointer>
#include <QWidget>

#include "App/USB/FixTargetSheet.h"
#include "App/USB/FormatSheet.h"
#include "App/USB/HelperApprovalSheet.h"
#include "App/USB/USBViewModel.h"

class QPushButton;
class QScrollArea;
class QSplitter;
class QStackedWidget;
class EmptyStateView;
class USBCompatibilityCard;
class USBHealthCard;
class USBIdentityCard;
class USBPerformanceCard;
class USBSidebarView;

// The USB tab: the drive sidebar beside the dashboard of the selected drive (or the empty
// state), and the three sheets of the workflow, each raised by the view model's state. The tab
// keeps no state of its own besides the view model.
class USBTab : public QWidget {
    Q_OBJECT
public:
    explicit USBTab(USBViewModel::Environment environment, QWidget* parent = nullptr);
    ~USBTab() override;

    USBViewModel& viewModel() { return *viewModel_; }
    USBSidebarView& sidebar() { return *sidebar_; }
    QSplitter& splitter() { return *splitter_; }
    // Whether the right pane shows the dashboard (a drive is selected) or the empty state.
    bool isShowingDashboard() const;
    USBIdentityCard* identityCard() { return identity_; }
    USBPerformanceCard* performanceCard() { return performance_; }
    USBCompatibilityCard* compatibilityCard() { return compatibility_; }
    USBHealthCard* healthCard() { return health_; }
    QPushButton* formatButton() { return formatButton_; }
    // The sheet on show, if any.
    QWidget* openSheet() const;
    FixTargetSheet* fixTargetSheet() const { return fixSheet_; }
    FormatSheet* formatSheet() const { return formatSheet_; }
    HelperApprovalSheet* helperApprovalSheet() const { return approvalSheet_; }

    // For pictures of the tab: audits the selected drive, then opens the named sheet ("fix",
    // "format", "approval", or none) and calls `ready`.
    void stageForPicture(const QString& sheet, std::function<void()> ready);

private:
    void refreshDashboard();
    void refreshSheets();
    void refreshFixSheet();

    std::unique_ptr<USBViewModel> viewModel_;
    QSplitter* splitter_;
    USBSidebarView* sidebar_;
    QStackedWidget* pane_;
    QScrollArea* dashboard_;
    EmptyStateView* empty_;
    USBIdentityCard* identity_ = nullptr;
    USBPerformanceCard* performance_;
    USBCompatibilityCard* compatibility_;
    USBHealthCard* health_;
    QPushButton* formatButton_;
    QPointer<FixTargetSheet> fixSheet_;
    QPointer<FormatSheet> formatSheet_;
    QPointer<HelperApprovalSheet> approvalSheet_;
};
