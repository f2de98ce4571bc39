/*
 * Presents the core review to Qt views as a flat, checkable list. visible_ holds pointers to the
 * review's own items, so data() reads their current state and nothing is cached here but the
 * choice and order of rows. Changes go to the review and come back through the observer, which
 * rebuilds the rows in a model reset, except during a tick made by setData(), where one row is
 * refreshed in place. Both paths emit changed() for the surrounding controls.
 */
#include "App/Tagging/TagsBulkReviewListModel.h"

#include <fmt/format.h>

#include "App/Shared/QtText.h"

using namespace KestruneCore;

namespace {

constexpr const char* kNone = "\u2014";

// Text of one side of a change. A missing value becomes a dash. Of the floating-point fields BPM
// gets one decimal and the others two: 124 gives "124.0" as BPM, while -8.456 gives "-8.46" as
// LUFS.
template <class T> std::string shown(const std::optional<T>& value, TagField field) {
    if (!value)
        return kNone;
    if constexpr (std::is_same_v<T, std::string>) {
        return *value;
    } else if constexpr (std::is_same_v<T, bool>) {
        // This case must stand before the integral one: bool is an integral type too, and fmt
        // would print it as "true" or "false".
        return *value ? "Yes" : "No";
    } else if constexpr (std::is_integral_v<T>) {
        return fmt::format("{}", *value);
    } else {
        return field == TagField::bpm ? fmt::format("{:.1f}", *value) : fmt::format("{:.2f}", *value);
    }
}

const char* label(TagField field) {
    switch (field) {
    case TagField::title:
        return "Title";
    case TagField::artist:
        return "Artist";
    case TagField::album:
        return "Album";
    case TagField::year:
        return "Year";
    case TagField::genre:
        return "Genre";
    case TagField::bpm:
        return "BPM";
    case TagField::camelotKey:
        return "Camelot";
    case TagField::musicalKey:
        return "Key";
    case TagField::lufsIntegrated:
        return "LUFS";
    case TagField::truePeakDB:
        return "True Peak";
    case TagField::qualityGrade:
        return "Grade";
    case TagField::transcodeSuspected:
        return "Transcode";
    }
    return "";
}

} // namespace

TagsBulkReviewListModel::TagsBulkReviewListModel(std::unique_ptr<TagsBulkReview> review, QObject* parent)
    : QAbstractListModel(parent), review_(std::move(review)) {
    rebuildVisible();
    observer_ = review_->addObserver([this](TagsBulkReview::Property) {
        if (editingInPlace_) {
            emit changed();
            return;
        }
        // visible_ is replaced between the begin and end calls so that no view keeps an index into
        // the old rows. A reset also clears a view's current item and selection, which is why
        // ticks take the short way above.
        beginResetModel();
        rebuildVisible();
        endResetModel();
        emit changed();
    });
}

TagsBulkReviewListModel::~TagsBulkReviewListModel() {
    // The callback captures this, so it must be gone before the model is.
    review_->removeObserver(observer_);
}

void TagsBulkReviewListModel::rebuildVisible() {
    visible_ = review_->visibleItems();
}

int TagsBulkReviewListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row of this list, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(visible_.size());
}

QVariant TagsBulkReviewListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(visible_.size()))
        return {};
    const auto& item = *visible_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return shownText(item.displayName);
    case Qt::CheckStateRole:
        return item.included ? Qt::Checked : Qt::Unchecked;
    case GradeRole:
        return item.qualityGrade ? QString::fromStdString(*item.qualityGrade) : QString();
    case ChangeLinesRole:
        return changeLines(item.diff);
    case ItemIDRole:
        return QString::fromStdString(item.id.uuidString());
    default:
        return {};
    }
}

bool TagsBulkReviewListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= static_cast<int>(visible_.size()))
        return false;
    const KestruneSupport::UUID id = visible_[static_cast<std::size_t>(index.row())]->id;
    // The flag covers a notification sent while setIncluded() runs. The row pointers stay, and the
    // dataChanged below has the view read the new tick. Anything but Qt::Checked, a partial check
    // included, unticks the track.
    editingInPlace_ = true;
    review_->setIncluded(id, value.toInt() == Qt::Checked);
    editingInPlace_ = false;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

Qt::ItemFlags TagsBulkReviewListModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

QString TagsBulkReviewListModel::summaryLine() const {
    return QString::fromStdString(fmt::format("Showing {} of {} tracks \u00B7 {} selected", visible_.size(),
                                              review_->items().size(), review_->selectedVisibleCount()));
}

QStringList TagsBulkReviewListModel::changeLines(const TagDiff& diff) {
    QStringList lines;
    TagDiff::forEachChange(diff, [&](TagField field, const auto& change) {
        const auto kind = change.kind();
        // Leaves this callback, not the function: the walk goes on with the next field.
        if (kind == TagChangeKind::unchanged)
            return;
        // A skipped BPM change from 120 to 124 reads "BPM: 120.0 → 124.0 (skipped)".
        lines << QString::fromStdString(
            fmt::format("{}: {} \u2192 {}{}", label(field), shown(change.existing, field),
                        shown(change.proposed, field), kind == TagChangeKind::skipped ? " (skipped)" : ""));
    });
    return lines;
}
