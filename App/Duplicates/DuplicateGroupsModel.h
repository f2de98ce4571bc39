#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <QAbstractItemModel>
#include <QColor>
#include <QIcon>

#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Duplicates/DuplicateJob.h"

class DuplicateFinderViewModel;

// The findings of the Duplicates tab as one flat list: a section header, then one row per acoustic
// group or name collision followed by its files (indented) unless it is collapsed. Flat, so that
// thousands of open groups are laid out at once, without expanding each. Column 0 holds the check
// box and the file's lines, column 1 the score (or a collision file's details, or a group's
// match), column 2 the play button (or a finding's menu), column 3 a collision file's reveal button.
class DuplicateGroupsModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { mainColumn, infoColumn, actionColumn, revealColumn, columnCount_ };
    using Kind = KestruneCore::DuplicateListRow::Kind;

    explicit DuplicateGroupsModel(DuplicateFinderViewModel& viewModel, QObject* parent = nullptr);

    Kind kind(const QModelIndex& index) const;
    // The group's or collision's id for its item and its files.
    std::string findingID(const QModelIndex& index) const;
    // The track of a file item.
    const KestruneCore::Track* track(const QModelIndex& index) const;
    bool inCollision(const QModelIndex& index) const;
    // Where a track's file item is (the first one), for tests and the selection.
    QModelIndex indexOfTrack(const KestruneSupport::UUID& id, bool inCollision) const;
    // Opens or closes a group's or collision's row; findings start open.
    void toggleCollapsed(const QModelIndex& index);
    bool isCollapsed(const QModelIndex& index) const;
    // The player's file and whether it plays: its play button shows pause while it does.
    void setNowPlaying(std::optional<KestruneSupport::UUID> track, bool playing);
    const std::optional<KestruneSupport::UUID>& nowPlaying() const { return nowPlaying_; }
    bool isPlaying() const { return playing_; }

    // The fonts the model gives items beside the view's own (section headings, scores).
    static QList<QFont> fonts();

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    using Row = KestruneCore::DuplicateListRow;
    void rebuild();
    // Fills closed_ from the view model's lines, within a reset.
    void leaveOutClosed();
    void refreshChecks();
    QVariant findingData(const Row& row, int column, int role) const;
    QVariant fileData(const Row& row, const KestruneCore::Track& t, int column, int role) const;
    // Icons::symbol of the name and colour (the palette's text colour when none is given), drawn once.
    QIcon icon(const char* name, const QColor& color = {}) const;

    DuplicateFinderViewModel& vm_;
    // The lines shown: the view model's own while every finding is open.
    const std::vector<Row>& rows() const;
    // The lines left when some findings are closed.
    std::vector<Row> closed_;
    std::set<std::string> collapsed_;
    std::optional<KestruneSupport::UUID> nowPlaying_;
    bool playing_ = false;
    // By name, colour drawn in, and whether that colour was given or the palette's.
    mutable std::map<std::tuple<std::string, QRgb, bool>, QIcon> icons_;
};
