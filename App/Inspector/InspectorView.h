#pragma once

#include <functional>
#include <optional>
#include <vector>
#include <utility>

#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWidget>

#include "App/Inspector/TagsInspectorPanel.h"
#include "App/Shared/AppContext.h"
#include "KestruneCore/Models/Track.h"

class ArtworkView;
class LibraryPreferences;
class LibraryViewModel;
class SpectrumChart;

// The library tab's right-hand column: the track selected in the table with its artwork, grade,
// compatibility with the chosen players, every analysed fact in titled sections and the tag panel;
// a placeholder when nothing is selected. It follows the library tab's selection in its model: a
// re-analysed or re-graded selected track updates in place; the artwork and the tag panel reload
// only for another track. The store, the preferences and the desktop are the window's context's.
class InspectorView : public QWidget {
    Q_OBJECT
public:
    using TagServices = std::function<TagsInspectorPanel::Services()>;
    // The tag panel works through the program's tag-writing environment unless told otherwise;
    // `tagServices` is called once, off the GUI thread.
    InspectorView(const AppContext& context, LibraryViewModel& library, TagServices tagServices = {},
                  QWidget* parent = nullptr);

    // The track shown, as it was when the column was last built; nothing with the placeholder.
    const std::optional<KestruneCore::Track>& shownTrack() const { return shown_; }
    bool showsPlaceholder() const { return !shown_; }
    ArtworkView* artwork() const { return artwork_; }
    // Null until the tag-writing services are ready.
    TagsInspectorPanel* tagPanel() const { return tagPanel_; }
    // The chart of the current build, or null when the track has no spectrum to show.
    SpectrumChart* spectrumChart() const { return chart_; }
    QWidget* detail() const { return detail_; }

    // The chosen players' names for the compatibility badge, sorted by code point and joined with
    // ", "; "selected device" when none of the chosen ids is in the catalogue.
    static QString deviceNames(const LibraryPreferences& preferences);
    // The first listed track with the selected id.
    static std::optional<KestruneCore::Track> selectedTrack(const LibraryViewModel& library);

    // The File section's two actions.
    void revealShownTrack();
    void copyShownTrackPath();

signals:
    // The badge's "Send to Converter →": the track as it was shown.
    void sendToConverterRequested(const KestruneCore::Track& track);

private:
    void refresh(bool force);
    void checkFile(const KestruneCore::Track& track);
    void addStoredSpectrum(KestruneCore::Track& track);
    void showFileProblem();
    void rebuildDetail(const KestruneCore::Track& track);
    QWidget* headerText(const KestruneCore::Track& track);

    AppContext context_;
    LibraryViewModel& library_;
    std::optional<KestruneCore::Track> shown_;
    QStackedLayout* stack_;
    QWidget* placeholder_;
    QScrollArea* scroll_;
    QWidget* detail_;
    ArtworkView* artwork_;
    QVBoxLayout* headerTextSlot_;
    // The listed tracks come without their display spectrum: the shown track's, read from the library.
    std::optional<std::pair<KestruneSupport::UUID, std::vector<KestruneCore::SpectrumPoint>>> storedSpectrum_;
    QVBoxLayout* fileProblemSlot_;
    // Why the shown track's file cannot be read, as the check after it was selected found.
    std::optional<std::pair<KestruneSupport::UUID, QString>> fileProblem_;
    QVBoxLayout* badgeSlot_;
    QVBoxLayout* sectionsSlot_;
    QVBoxLayout* tagPanelSlot_;
    QVBoxLayout* issueSlot_;
    TagsInspectorPanel* tagPanel_ = nullptr;
    SpectrumChart* chart_ = nullptr;
};
