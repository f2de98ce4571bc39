#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

class LibraryViewModel;

// A strip across the library tab while the library database does not work: what is wrong, with
// its reason and path, and for a damaged file the offer to move it aside and start a new one.
class LibraryFaultBanner : public QWidget {
    Q_OBJECT
public:
    explicit LibraryFaultBanner(LibraryViewModel& library, QWidget* parent = nullptr);
    QString text() const { return text_->text(); }
    QPushButton& moveAsideButton() { return *moveAside_; }

private:
    void update();
    void moveAside();
    LibraryViewModel& library_;
    QLabel* text_;
    QPushButton* moveAside_;
};
