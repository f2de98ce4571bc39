#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

#include "App/USB/USBCard.h"
#include "KestruneCore/Models/USB/CompatibilityIssue.h"

class QPushButton;

// The findings of one report, deal-breakers first and then by path (code points after
// canonical composition), stable within equal keys.
class CompatibilityIssueModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { detailRole = Qt::UserRole + 1, hasFixRole, dealBreakerRole };
    using QAbstractListModel::QAbstractListModel;

    void setReport(std::shared_ptr<const KestruneCore::CompatibilityReport> report);
    const KestruneCore::CompatibilityIssue& issue(int row) const;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // The name a row shows: the last component of the file's (or folder's) path.
    static std::string displayName(const KestruneCore::CompatibilityIssue& issue);

private:
    std::shared_ptr<const KestruneCore::CompatibilityReport> report_;
    std::vector<int> order_;
};

// Paints a finding's row (icon, name over detail, "Fix…" when it has a fix) and reports
// clicks on the fix button.
class CompatibilityIssueDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int kRowHeight = 40;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    // Where a row's fix button lies, in the row's coordinates.
    static QRect fixButtonRect(const QRect& row);

signals:
    void fixClicked(const QModelIndex& index);
};

// The compatibility audit of the selected drive: a run button, the progress, or the report
// with its summary, an all-clear or the list of findings with their fix buttons. A fix that
// could not be applied is shown above it until the next audit has ended, and a failed audit in
// place of the report.
class USBCompatibilityCard : public USBCard {
    Q_OBJECT
public:
    struct Inputs {
        bool isRunning = false;
        std::shared_ptr<const KestruneCore::CompatibilityReport> report;
        bool canRun = false;
        std::optional<std::string> fixError;
        // A failed audit, shown while there is no report.
        std::optional<std::string> error;
        bool operator==(const Inputs&) const = default;
    };
    explicit USBCompatibilityCard(QWidget* parent = nullptr);
    void setInputs(const Inputs& inputs);

    // "12 audio files · 3 issues", "4 audio files · 1 issue".
    static std::string summary(const KestruneCore::CompatibilityReport& report);
    // Rows the list shows without scrolling; longer reports scroll inside the card.
    static constexpr int kVisibleRows = 12;

    CompatibilityIssueModel& issueModel() { return model_; }
    QListView& issueList() { return *list_; }

signals:
    void runRequested();
    void fixRequested(const KestruneCore::CompatibilityIssue& issue);

private:
    std::optional<Inputs> shown_;
    CompatibilityIssueModel model_;
    QWidget* progress_;
    QWidget* summaryRow_;
    QLabel* summary_;
    QWidget* allClear_;
    QListView* list_;
    QPushButton* audit_;
    QWidget* fixError_;
    QLabel* fixErrorText_;
};
