#pragma once

#include <QLabel>
#include <QListWidget>
#include <QWidget>

class LibraryViewModel;

// The sidebar: the folders and the filter rows with their counts.
class SidebarView : public QWidget {
    Q_OBJECT
public:
    explicit SidebarView(LibraryViewModel& library, QWidget* parent = nullptr);
    QListWidget& folders() { return *folders_; }
    QListWidget& filters() { return *filters_; }

private:
    void rebuildFolders();
    void rebuildFilters();
    LibraryViewModel& library_;
    QListWidget* folders_;
    QLabel* filtersTitle_;
    QListWidget* filters_;
    bool rebuilding_ = false;
};
