#pragma once

#include <functional>
#include <optional>

#include <QDialog>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class RoadmapViewModel;

// What the bug report form and the feature request form share: the header with "Cancel", the
// title, description and reply fields, the red error line, the send button (disabled while a
// submission runs or title or description is empty, untrimmed) and the "Submitting…" bar.
// The form holds only the typed text; a fresh form starts empty. A successful submission closes
// the form that sent it, never another one opened meanwhile.
class FeedbackForm : public QDialog {
    Q_OBJECT
public:
    QLineEdit* titleField() const { return title_; }
    QPlainTextEdit* bodyField() const { return body_; }
    QLineEdit* replyField() const { return reply_; }
    QPushButton* sendButton() const { return send_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* errorLabel() const { return error_; }
    QWidget* progressBar() const { return progress_; }

protected:
    struct Texts {
        QString heading;
        QString bodyLabel;
        QString titlePlaceholder;
        QString sendTitle;
        int bodyMinHeight;
        int bodyMaxHeight;
    };
    FeedbackForm(RoadmapViewModel& vm, QWidget* parent);
    // Lays the form out: `above` before the title field, `below` after the reply field.
    void build(const Texts& texts, const QList<QWidget*>& above, const QList<QWidget*>& below);
    // A label (11 pt semibold, secondary) above its input.
    static QWidget* field(const QString& label, QWidget* input);

    virtual bool isSubmitting() const = 0;
    virtual std::optional<QString> submitError() const = 0;
    virtual void submit(std::function<void(bool)> done) = 0;
    // Call when the view model's form state changed.
    void sync();

    RoadmapViewModel& vm_;

private:
    QLineEdit* title_ = nullptr;
    QPlainTextEdit* body_ = nullptr;
    QLineEdit* reply_ = nullptr;
    QPushButton* send_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* progress_ = nullptr;
    QWidget* progressLine_ = nullptr;
};
