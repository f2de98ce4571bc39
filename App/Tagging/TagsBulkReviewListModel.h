#pragma once

#include <memory>
#include <vector>

#include <QAbstractListModel>
#include <QStringList>

#include "KestruneCore/Services/Tagging/Bulk/TagsBulkReview.h"

// The bulk tag review model as the window sees it: a list model of the visible items (the rows of
// the review), and one `changed` signal for everything else the sheet shows (preset, filters,
// counts). The core model stays the one place where the review's state lives.
class TagsBulkReviewListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { GradeRole = Qt::UserRole + 1, ChangeLinesRole, ItemIDRole };

    explicit TagsBulkReviewListModel(std::unique_ptr<KestruneCore::TagsBulkReview> review,
                                     QObject* parent = nullptr);
    ~TagsBulkReviewListModel() override;

    KestruneCore::TagsBulkReview& review() { return *review_; }
    const KestruneCore::TagsBulkReview& review() const { return *review_; }
    const KestruneCore::TagsBulkReview::Item& itemAt(int row) const { return *visible_.at(row); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // "Showing V of T tracks · S selected".
    QString summaryLine() const;

    // One line per field the diff proposes a value for, in the review's order: "BPM: — → 124.0",
    // with " (skipped)" where the preset keeps the file's value. The transcode flag has its line
    // too, since it is written like every other field.
    static QStringList changeLines(const KestruneCore::TagDiff& diff);

signals:
    void changed();

private:
    void rebuildVisible();

    std::unique_ptr<KestruneCore::TagsBulkReview> review_;
    std::vector<const KestruneCore::TagsBulkReview::Item*> visible_;
    int observer_ = 0;
    // A tick changes one row; the rows stay as they are.
    bool editingInPlace_ = false;
};
