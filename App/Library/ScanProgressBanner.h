#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QWidget>

class LibraryViewModel;

// The band above the track table while a library folder is being scanned.
class ScanProgressBanner : public QWidget {
    Q_OBJECT
public:
    explicit ScanProgressBanner(LibraryViewModel& library, QWidget* parent = nullptr);
    static QString formatETA(double seconds);
    QString countText() const { return count_->text(); }

private:
    void update();
    LibraryViewModel& library_;
    QProgressBar* bar_;
    QLabel* count_;
    QLabel* speed_;
    QLabel* eta_;
    QLabel* pending_;
};
