#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractItemModel>

#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Library/TrackFolderGrouping.h"

class LibraryViewModel;

// The rows of the track table: the library's visible tracks sorted by a list of column keys
// (the clicked column leads, the earlier ones break ties), flat or grouped by folder.
class TrackTableModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column {
        name,
        format,
        bitrate,
        sample,
        bitDepth,
        bpm,
        key,
        genre,
        cutoff,
        duration,
        loudness,
        grade,
        kColumnCount
    };
    // FileNameRole: the name column's second line, the file's name as a user reads it.
    enum Role { TrackIndexRole = Qt::UserRole + 1, GroupIndexRole, IsGroupRole, FileNameRole };

    struct SortKey {
        Column column;
        bool ascending = true;
        bool operator==(const SortKey&) const = default;
    };

    explicit TrackTableModel(LibraryViewModel& library, QObject* parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    const std::vector<SortKey>& sortOrder() const { return sortOrder_; }
    // A header click: that column leads, or reverses when it already leads.
    void sortByColumn(Column column);
    void setSortOrder(std::vector<SortKey> order);
    bool grouped() const { return grouped_; }
    void setGrouped(bool grouped);

    // The sorted visible rows as positions into the library's track list.
    const std::vector<std::size_t>& rows() const { return rows_; }
    const std::vector<KestruneCore::TrackFolderGrouping::IndexGroup>& groups() const { return groups_; }
    std::optional<std::size_t> trackIndex(const QModelIndex& index) const;
    QModelIndex indexOfTrack(std::size_t trackIndex) const;

    // Recomputes the visible rows from the library (filter and search changed).
    void refresh();
    // Recomputes the cached sort keys (the track list changed), then the rows. A text column is
    // ranked when a sort first needs it.
    void rebuildKeys();
    // The listed tracks were re-graded in place: their grade keys follow, and the rows are re-sorted
    // (or re-filtered) keeping the selection and the scroll where the rows stay.
    void updateGrades();

    static QString title(Column column);

private:
    struct Keys {
        // Text keys become their rank in collation order, so a sort compares integers only.
        int name = 0, codec = 0, key = 0, genre = 0;
        int gradeRank, bitrate, sampleRate, bitDepth, cutoff;
        double bpm, duration, loudness;
    };
    static double sortValue(const Keys& keys, Column column);
    QVariant toolTip(const KestruneCore::Track& t, Column column, const QVariant& display) const;
    // Ranks a text column's keys, once per key rebuild; other columns need no ranking.
    void rankColumn(Column column);
    void sortRows();
    // Sorts again as a layout change: persistent indexes (selection, current row) follow their rows.
    void resortKeepingPositions();

    LibraryViewModel& library_;
    std::vector<Keys> keys_;
    std::array<bool, kColumnCount> ranked_{};
    std::vector<SortKey> sortOrder_{{grade, true}, {name, true}};
    bool grouped_ = false;
    std::vector<std::size_t> rows_;
    std::vector<KestruneCore::TrackFolderGrouping::IndexGroup> groups_;
};

// The derived values the table sorts by.
namespace TrackSortKeys {
int gradeRank(const KestruneCore::Track& t);
QString genreSort(const KestruneCore::Track& t);
QString codecDisplay(const KestruneCore::Track& t);
std::string keyRank(const KestruneCore::Track& t);
} // namespace TrackSortKeys
