#pragma once

#include <memory>
#include <vector>

#include <QAbstractListModel>

#include "KestruneCore/Services/Renaming/RenameBulkReview.h"

// The rename review as the window sees it: a list model of the listed plans and one `changed`
// signal for the rest (template, filters, counts). Every edit of the template re-plans the whole
// batch at once, through the core model, which stays the one place the review's state lives.
class RenameBulkReviewListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit RenameBulkReviewListModel(std::unique_ptr<KestruneCore::RenameBulkReview> review,
                                       QObject* parent = nullptr);
    ~RenameBulkReviewListModel() override;

    KestruneCore::RenameBulkReview& review() { return *review_; }
    const KestruneCore::RenameBulkReview::Item& itemAt(int row) const;
    int visibleCount() const { return static_cast<int>(visible_.size()); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // "Showing V of T".
    QString showingText() const;

signals:
    void changed();

private:
    std::unique_ptr<KestruneCore::RenameBulkReview> review_;
    std::vector<std::size_t> visible_; // positions in the review's items
    int observer_ = 0;
    bool editingInPlace_ = false;
};
