#pragma once

#include <optional>

#include <QLabel>
#include <QWidget>

class LibraryViewModel;

// The strip along the bottom of the library tab.
class StatusBarView : public QWidget {
    Q_OBJECT
public:
    explicit StatusBarView(LibraryViewModel& library, QWidget* parent = nullptr);
    QString text() const { return text_->text(); }
    // Shown while a scan runs: its share done, or busy while the total is unknown.
    class QProgressBar& progress() {
        return *progress_;
    }
    // The sign beside a notice: a tick only for something done, a warning for something that failed
    // or cannot be done, and a plain mark for a word that is neither ("Nothing to undo.").
    enum class Tone { done, info, warning };
    // Shown until the strip's next change: the outcome of a command (the undo, say).
    void showNotice(const QString& text, Tone tone);
    // The sign of the notice shown, if one is.
    std::optional<Tone> noticeTone() const { return noticeTone_; }

private:
    void update();
    LibraryViewModel& library_;
    QLabel* icon_;
    class QProgressBar* progress_;
    QLabel* text_;
    QWidget* chips_;
    class QHBoxLayout* chipsLayout_;
    std::optional<Tone> noticeTone_;
};
