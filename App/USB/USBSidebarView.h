#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QWidget>

#include "KestruneCore/Models/USB/USBDrive.h"
#include "KestruneCore/Services/USB/HiddenDrivesStore.h"

class QLabel;
class QListView;
class QToolButton;
class QVBoxLayout;

// The hidden identities ordered by display name: code points after canonical composition,
// case-sensitive, stable for equal names.
std::vector<KestruneCore::HiddenDriveIdentity>
sortedHiddenDrives(const KestruneCore::HiddenDrivesStore::HiddenSet& set);

// A drive row of the sidebar: a drive icon coloured by the drive's layout, the title over the
// filesystem and capacity.
class USBDriveRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    enum Role { subtitleRole = Qt::UserRole + 1, colorRole, idRole };
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The filesystem in capitals (or an em dash when there is none), " · ", the capacity.
    static std::string subtitle(const KestruneCore::USBDrive& drive);
    // Orange without a filesystem, blue when players read the layout, yellow otherwise.
    static QColor driveColor(const KestruneCore::USBDrive& drive);
};

// The USB tab's left column: the attached drives for selection, "Hide this drive" in a row's
// context menu, and at the bottom the collapsible list of hidden drives with Restore.
class USBSidebarView : public QWidget {
    Q_OBJECT
public:
    explicit USBSidebarView(KestruneCore::HiddenDrivesStore& hiddenDrives, QWidget* parent = nullptr);

    void setDrives(const std::vector<KestruneCore::USBDrive>& drives);
    void setSelection(const std::optional<std::string>& id);
    bool isShowingHiddenList() const { return isShowingHiddenList_; }
    void setShowingHiddenList(bool showing);

    QListView& driveList() { return *list_; }
    QStandardItemModel& driveModel() { return model_; }
    // The context menu of the row `row`, built as it would be shown.
    void contextMenuForRow(int row, const std::function<void(class QMenu&)>& inspect);

signals:
    void selectionChanged(const std::optional<std::string>& id);
    void hideRequested(const KestruneCore::USBDrive& drive);

private:
    void refreshHidden();

    KestruneCore::HiddenDrivesStore& hiddenDrives_;
    std::vector<KestruneCore::USBDrive> drives_;
    QStandardItemModel model_;
    QListView* list_;
    QLabel* noDrives_;
    QWidget* hiddenSection_;
    QToolButton* hiddenHeader_;
    QWidget* hiddenRows_;
    QVBoxLayout* hiddenRowsLayout_;
    bool isShowingHiddenList_ = false;
    bool updatingSelection_ = false;
    KestruneCore::Observable<KestruneCore::HiddenDrivesStore::HiddenSet>::Subscription hiddenSink_;
};
