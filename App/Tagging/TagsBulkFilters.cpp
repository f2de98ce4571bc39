/*
 * Ties three toggle buttons to the filter flags of the review. A toggle calls the matching setter
 * on the review, and the model's changed signal leads back to update(), which copies the flags
 * onto the buttons. The model is held by reference and must outlive the widget's use of it.
 */
#include "App/Tagging/TagsBulkFilters.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include "App/Tagging/TagsBulkReviewListModel.h"

TagsBulkFilters::TagsBulkFilters(TagsBulkReviewListModel& vm, QWidget* parent) : QWidget(parent), vm_(vm) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* title = new QLabel(tr("Filters"));
    title->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(title);
    // The setter is a pointer to a member function of the review. The review is fetched from the
    // model at each toggle, so no reference to it is kept here.
    auto toggle = [&](const QString& text, const QString& tip, auto setter) {
        auto* b = new QToolButton;
        b->setText(text);
        b->setToolTip(tip.toHtmlEscaped());
        b->setCheckable(true);
        connect(b, &QToolButton::toggled, this, [this, setter](bool on) { (vm_.review().*setter)(on); });
        row->addWidget(b);
        return b;
    };
    using Review = KestruneCore::TagsBulkReview;
    changesOnly_ = toggle(tr("Changes only"), tr("Hide tracks where no field would be written."),
                          &Review::setFilterChangesOnly);
    fillOnly_ = toggle(tr("Fill empty only"),
                       tr("Hide tracks that would overwrite existing values \u2014 show only safe fills."),
                       &Review::setFilterFillOnly);
    gradeAB_ = toggle(tr("Grade A\u2013B"), tr("Only show tracks graded A or B by the quality analyser."),
                      &Review::setFilterGradeAB);
    row->addStretch();
    connect(&vm_, &TagsBulkReviewListModel::changed, this, &TagsBulkFilters::update);
    // Shows flags that were already set before this widget existed.
    update();
}

void TagsBulkFilters::update() {
    const auto& r = vm_.review();
    for (auto [button, on] :
         {std::pair{changesOnly_, r.filterChangesOnly()}, std::pair{fillOnly_, r.filterFillOnly()},
          std::pair{gradeAB_, r.filterGradeAB()}}) {
        // setChecked would emit toggled and call the review's setter again while its change is
        // still being handled, so the button's signals are blocked meanwhile.
        if (button->isChecked() != on) {
            const QSignalBlocker block(button);
            button->setChecked(on);
        }
    }
}
