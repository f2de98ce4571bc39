#pragma once

#include <QStyledItemDelegate>

class LibraryViewModel;

// Paints the library table's cells that are more than one line of text: the track's name over its
// file's name, BPM, key, genre, cut-off and grade with their marks, and the folder sections' headers.
class TrackCellDelegate : public QStyledItemDelegate {
public:
    TrackCellDelegate(LibraryViewModel& library, QObject* parent);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

private:
    LibraryViewModel& library_;
};
