#pragma once

#include <QWidget>

class QToolButton;
class TagsBulkReviewListModel;

// "Filters" and three toggle buttons, each bound both ways to one filter flag of the review.
class TagsBulkFilters : public QWidget {
    Q_OBJECT
public:
    explicit TagsBulkFilters(TagsBulkReviewListModel& vm, QWidget* parent = nullptr);

    QToolButton& changesOnly() { return *changesOnly_; }
    QToolButton& fillOnly() { return *fillOnly_; }
    QToolButton& gradeAB() { return *gradeAB_; }

private:
    void update();

    TagsBulkReviewListModel& vm_;
    QToolButton* changesOnly_;
    QToolButton* fillOnly_;
    QToolButton* gradeAB_;
};
