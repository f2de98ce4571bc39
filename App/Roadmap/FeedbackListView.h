#pragma once

#include <optional>

#include <QPointer>

#include "App/Roadmap/FeedbackForm.h"
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class FeedbackForm;
class RoadmapViewModel;

// What the bug reports list and the feature requests list share: the header (status filter,
// refresh, the button that opens the form), the success banner, and exactly one of the four
// states Loading, Error, Empty and List, chosen in that order of precedence.
class FeedbackListView : public QWidget {
    Q_OBJECT
public:
    enum class State { loading, error, empty, list };

    State state() const { return state_; }
    QComboBox* filter() const { return filter_; }
    QToolButton* refreshButton() const { return refresh_; }
    QPushButton* actionButton() const { return action_; }
    QPushButton* emptyActionButton() const { return emptyAction_; }
    QPushButton* retryButton() const { return retry_; }
    QWidget* banner() const { return banner_; }
    QLabel* bannerLabel() const { return bannerText_; }
    QToolButton* bannerCloseButton() const { return bannerClose_; }
    QLabel* errorLabel() const { return errorText_; }
    // The rows of the List state, in order.
    QList<QWidget*> rows() const;
    // The form sheet while it is open.
    FeedbackForm* openForm() const { return form_; }
    void showForm();

protected:
    struct Texts {
        QString actionTitle;
        const char* actionSymbol;
        const char* emptySymbol;
        QString emptyText;
        QStringList filterEntries; // after "All"
        int sheetMinHeight;
    };
    FeedbackListView(RoadmapViewModel& vm, QWidget* parent);
    void build(const Texts& texts);

    virtual void refresh() = 0;
    virtual void applyFilterIndex(int index) = 0; // 0: all statuses
    virtual int filterIndex() const = 0;
    virtual bool loading() const = 0;
    virtual std::optional<QString> errorMessage() const = 0;
    virtual bool isEmpty() const = 0;
    virtual std::optional<QString> successMessage() const = 0;
    virtual void clearSuccess() = 0;
    virtual void addRows(QVBoxLayout* rows) = 0;
    virtual FeedbackForm* makeForm() = 0;
    // Call when the view model's list state changed.
    void sync();
    // A row's frame: padded 12, rounded, on the control background.
    static QWidget* rowFrame(QWidget* content);

    RoadmapViewModel& vm_;

private:
    void rebuildRows();

    Texts texts_;
    State state_ = State::empty;
    QComboBox* filter_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QPushButton* action_ = nullptr;
    QPushButton* emptyAction_ = nullptr;
    QPushButton* retry_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QToolButton* bannerClose_ = nullptr;
    QLabel* errorText_ = nullptr;
    QStackedWidget* states_ = nullptr;
    QWidget* rowsHost_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QPointer<FeedbackForm> form_;
    bool syncingFilter_ = false;
};
