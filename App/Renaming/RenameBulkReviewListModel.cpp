/*
 * Shows the visible items of a RenameBulkReview as a flat, checkable list. visible_ maps rows to
 * positions in the review's items and is rebuilt inside a model reset when the review notifies its
 * observer. A tick made through setData() goes to the review too, but is announced as a change of
 * one row.
 */
#include "App/Renaming/RenameBulkReviewListModel.h"

#include "App/Shared/QtText.h"

using namespace KestruneCore;

RenameBulkReviewListModel::RenameBulkReviewListModel(std::unique_ptr<RenameBulkReview> review,
                                                     QObject* parent)
    : QAbstractListModel(parent), review_(std::move(review)), visible_(review_->visibleIndices()) {
    observer_ = review_->addObserver([this] {
        // A reset would drop the view's current row and selection for a single tick. This path
        // leaves visible_ alone, so it relies on a tick not changing which rows are listed.
        if (editingInPlace_) {
            emit changed();
            return;
        }
        beginResetModel();
        visible_ = review_->visibleIndices();
        endResetModel();
        emit changed();
    });
}

RenameBulkReviewListModel::~RenameBulkReviewListModel() {
    // The callback captures this, so it is removed while the model is still whole.
    review_->removeObserver(observer_);
}

const RenameBulkReview::Item& RenameBulkReviewListModel::itemAt(int row) const {
    // With visible_ {0, 3, 4}, row 1 is item 3. A row out of range, negative ones included, makes
    // at() throw.
    return review_->items().at(visible_.at(static_cast<std::size_t>(row)));
}

int RenameBulkReviewListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(visible_.size());
}

QVariant RenameBulkReviewListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(visible_.size()))
        return {};
    const auto& item = itemAt(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return shownPath(item.plan.oldURL.filename());
    case Qt::CheckStateRole:
        return item.isSelected ? Qt::Checked : Qt::Unchecked;
    default:
        return {};
    }
}

bool RenameBulkReviewListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= static_cast<int>(visible_.size()))
        return false;
    const auto& item = itemAt(index.row());
    // flags() marks each row as checkable, so a plan that cannot be carried out is refused here.
    if (!item.plan.willApply())
        return false;
    editingInPlace_ = true;
    review_->setSelected(value.toInt() == Qt::Checked, item.id());
    editingInPlace_ = false;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

Qt::ItemFlags RenameBulkReviewListModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

QString RenameBulkReviewListModel::showingText() const {
    return tr("Showing %1 of %2").arg(visible_.size()).arg(review_->items().size());
}
