/*
 * Shows the selected track as a scrolling column of details, or a placeholder when nothing is
 * selected. The constructor lays out fixed slots once; signals from the library and the
 * preferences then lead to refresh, which compares the selection with shown_ and, when a rebuild
 * is due, empties the slots and fills them again. The artwork and the tag panel outlive those
 * rebuilds, while labels, badge and chart are made anew. Making the tag services and checking the
 * file happen on the thread pool, so their callbacks arrive later and go by what shown_ holds at
 * that moment.
 */
#include "App/Inspector/InspectorView.h"
#include "App/Shared/QtText.h"

#include <algorithm>

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>

#include "App/Inspector/ArtworkView.h"
#include "App/Inspector/InspectorSections.h"
#include "App/Inspector/InspectorStyle.h"
#include "App/Shared/OffThread.h"
#include "App/Inspector/SpectrumChart.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Shared/CamelotColor.h"
#include "App/Shared/ClampedLabel.h"
#include "App/Shared/CompatibilityBadge.h"
#include "App/Shared/EmptyStateView.h"
#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"
#include "KestruneSupport/ReadOnlyFile.h"

using namespace KestruneCore;
using InspectorStyle::TextStyle;
using Item = InspectorSections::Item;

namespace {

// The grade capsule of the header.
class GradePill : public QWidget {
public:
    // The height is pinned to the same 22 as the size hint, so a layout can change only the width
    // that paintEvent fills.
    explicit GradePill(QualityGrade grade) : grade_(grade) { setFixedHeight(22); }
    QSize sizeHint() const override { return QSize(140, 22); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        GradeStyle::paintPill(painter, rect(), grade_);
    }

private:
    QualityGrade grade_;
};

// Puts the tempo block to the left of the key block. Either may be absent, and the stretch at the
// end keeps whatever remains at the left edge.
QWidget* tempoKeyDisplay(const InspectorSections::TempoKey& tk) {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    // With a tempo the display gets 4 points above and below; the key alone does not.
    row->setContentsMargins(0, tk.bpm ? 4 : 0, 0, tk.bpm ? 4 : 0);
    row->setSpacing(14);
    if (tk.bpm) {
        auto* block = new QVBoxLayout;
        block->setSpacing(2);
        block->addWidget(
            InspectorStyle::label(*tk.bpm, TextStyle::title2, InspectorStyle::primary(), QFont::DemiBold));
        block->addWidget(
            InspectorStyle::label(QStringLiteral("BPM"), TextStyle::caption2, InspectorStyle::secondary()));
        row->addLayout(block);
    }
    if (tk.camelot) {
        auto* block = new QVBoxLayout;
        block->setSpacing(2);
        auto* pill = InspectorStyle::label(*tk.camelot, TextStyle::caption,
                                           CamelotColor::textColor(*tk.camelot), QFont::Bold);
        // The style sheet below selects by this name; without it the pill would lose its fill,
        // rounding and padding.
        pill->setObjectName(QStringLiteral("camelotPill"));
        const QColor fill = CamelotColor::color(*tk.camelot);
        // QColor gives all four channels as 0 to 255, and Qt style sheets take alpha on that scale
        // too, so an opaque fill is written as 255 and not as 1.
        pill->setStyleSheet(QStringLiteral("#camelotPill { background: rgba(%1,%2,%3,%4); border-radius: 8px;"
                                           " padding: 2px 6px; }")
                                .arg(fill.red())
                                .arg(fill.green())
                                .arg(fill.blue())
                                .arg(fill.alpha()));
        // Maximum keeps the label from growing past its text, so the coloured background hugs the
        // key instead of filling the block's width.
        pill->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        block->addWidget(pill, 0, Qt::AlignLeft);
        block->addWidget(InspectorStyle::label(tk.keyName.value_or(QString()), TextStyle::caption2,
                                               InspectorStyle::secondary()));
        row->addLayout(block);
    }
    row->addStretch();
    return box;
}

// The icon is aligned to the top, so it stays level with the first line when the text runs over
// several. The label takes the rest of the width; showFileProblem turns on word wrap for its own
// line afterwards.
QWidget* warningLine(const QString& text) {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 4, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel;
    icon->setPixmap(Icons::symbol("exclamationmark.triangle.fill", GradeStyle::orange()).pixmap(14, 14));
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(InspectorStyle::label(text, TextStyle::callout, GradeStyle::orange(), QFont::DemiBold), 1);
    return box;
}

QLabel* wrapping(const QString& text, TextStyle style, const QColor& color) {
    auto* l = InspectorStyle::label(text, style, color);
    l->setWordWrap(true);
    return l;
}

} // namespace

InspectorView::InspectorView(const AppContext& context, LibraryViewModel& library, TagServices tagServices,
                             QWidget* parent)
    : QWidget(parent), context_(context), library_(library) {
    // The default is itself a function, so TagWritingEnvironment::shared() is not called here but
    // only when runOffThread invokes it on a pool thread.
    if (!tagServices)
        tagServices = [] { return TagsInspectorPanel::Services::of(TagWritingEnvironment::shared()); };
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    stack_ = new QStackedLayout(this);
    placeholder_ = new EmptyStateView("music.note.list", tr("No track selected"),
                                      tr("Pick a track from the list to see details."));
    stack_->addWidget(placeholder_);

    scroll_ = new QScrollArea;
    // The column follows the width of the viewport. With the horizontal bar off, anything wider
    // would be out of reach, which is why long texts in the column have to wrap or be clamped.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    detail_ = new QWidget;
    auto* column = new QVBoxLayout(detail_);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(18);
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    artwork_ = new ArtworkView;
    header->addWidget(artwork_, 0, Qt::AlignTop);
    // Each slot is an empty layout that reserves a place in the column, so one part can be cleared
    // and refilled without disturbing the order of the others.
    headerTextSlot_ = new QVBoxLayout;
    header->addLayout(headerTextSlot_, 1);
    column->addLayout(header);
    fileProblemSlot_ = new QVBoxLayout;
    column->addLayout(fileProblemSlot_);
    badgeSlot_ = new QVBoxLayout;
    column->addLayout(badgeSlot_);
    column->addWidget(InspectorStyle::divider());
    sectionsSlot_ = new QVBoxLayout;
    sectionsSlot_->setSpacing(18);
    column->addLayout(sectionsSlot_);
    tagPanelSlot_ = new QVBoxLayout;
    column->addLayout(tagPanelSlot_);
    issueSlot_ = new QVBoxLayout;
    column->addLayout(issueSlot_);
    column->addStretch();
    scroll_->setWidget(detail_);
    stack_->addWidget(scroll_);

    // Selection and list changes rebuild the column only if the track differs from the one shown.
    // Compatibility and the chosen players live outside the Track, so that comparison would miss
    // them and their two signals force a rebuild.
    connect(&library_, &LibraryViewModel::selectedTrackIDChanged, this, [this] { refresh(false); });
    connect(&library_, &LibraryViewModel::tracksChanged, this, [this] { refresh(false); });
    connect(&library_, &LibraryViewModel::compatibilityChanged, this, [this] { refresh(true); });
    connect(&context_.preferences, &LibraryPreferences::selectedDeviceProfileIDsChanged, this,
            [this] { refresh(true); });
    // This first fill runs while tagPanel_ is still null, which refresh and rebuildDetail both
    // allow for.
    refresh(true);

    // The tag-writing environment opens the library database, which a running scan may hold for a
    // moment: it is made off the GUI thread, and the tag panel joins the column once it is ready.
    runOffThread(this, std::move(tagServices), [this](const TagsInspectorPanel::Services& services) {
        tagPanel_ = new TagsInspectorPanel(services);
        tagPanelSlot_->addWidget(tagPanel_);
        // The selection may have changed or gone while the services were being made, so the panel
        // gets the track shown now, not the one shown when the work began.
        if (shown_)
            tagPanel_->setTrack(*shown_);
    });
}

// Returns a copy, not the library's pointer: refresh adds the spectrum to it and keeps it in
// shown_ after the library may have replaced the row. A selected id that is no longer listed
// counts as no selection.
std::optional<Track> InspectorView::selectedTrack(const LibraryViewModel& library) {
    const auto id = library.selectedTrackID();
    if (!id)
        return std::nullopt;
    if (const Track* t = library.track(*id))
        return *t;
    return std::nullopt;
}

QString InspectorView::deviceNames(const LibraryPreferences& preferences) {
    std::vector<std::string> names;
    for (const auto& id : preferences.selectedDeviceProfileIDs())
        if (auto profile = preferences.deviceCatalog().profile(id))
            names.push_back(profile->displayName);
    // Plain byte order of UTF-8 is code-point order: case-sensitive, not locale-aware.
    std::sort(names.begin(), names.end());
    if (names.empty())
        return QStringLiteral("selected device");
    // The names become QStrings only after the sort, because QString compares UTF-16 units. There
    // U+1F600, stored from 0xD83D, would come before U+FF21, although its code point is higher.
    QStringList joined;
    for (const auto& n : names)
        joined << qs(n);
    return joined.join(QStringLiteral(", "));
}

// Brings the column in line with the selection. Without force, a track equal to the one shown ends
// the call early; with force, the same track is rebuilt but its file is not checked again and the
// scroll position stays.
void InspectorView::refresh(bool force) {
    auto track = selectedTrack(library_);
    // The listed row may lack the spectrum that shown_ already has. It is filled in before the
    // comparison below, so that both sides have been completed in the same way.
    if (track)
        addStoredSpectrum(*track);
    if (!track) {
        // With shown_ empty, a file check still under way finds no track to match and drops its
        // answer. The chart pointer is dropped as well, since clearing sectionsSlot_ below frees
        // the chart.
        shown_.reset();
        chart_ = nullptr;
        // A track selected again is read again: its file may have changed meanwhile.
        artwork_->forgetTrack();
        if (tagPanel_)
            tagPanel_->forgetTrack();
        fileProblem_.reset();
        // These slots hold widgets that the next rebuild makes anew. tagPanelSlot_ is not cleared,
        // because the panel in it is made once and kept for the next track.
        InspectorStyle::clearLayout(fileProblemSlot_);
        InspectorStyle::clearLayout(headerTextSlot_);
        InspectorStyle::clearLayout(badgeSlot_);
        InspectorStyle::clearLayout(sectionsSlot_);
        InspectorStyle::clearLayout(issueSlot_);
        stack_->setCurrentWidget(placeholder_);
        return;
    }
    // A scan replaces rows many times a second; only a change of this track is rebuilt.
    if (!force && shown_ && *shown_ == *track && shown_->id == track->id)
        return;
    // Another track starts at its top; the same one, re-analysed or re-graded, stays where the user is.
    const bool anotherTrack = !shown_ || shown_->id != track->id;
    // The comparison above has to come before this line overwrites the old id. From here on shown_
    // is the new track, which showFileProblem relies on when it matches the stored problem.
    shown_ = *track;
    // The file is checked once for each newly shown track, not at every rebuild. For the same
    // track an earlier finding stays in fileProblem_, and rebuildDetail shows it again.
    if (anotherTrack)
        checkFile(*track);
    rebuildDetail(*track);
    stack_->setCurrentWidget(scroll_);
    if (anotherTrack)
        scroll_->verticalScrollBar()->setValue(0);
}

// Lists leave each track's display spectrum in the library, as they do its beat grid; the shown
// track's is read once (one row), and kept while it is shown.
void InspectorView::addStoredSpectrum(Track& track) {
    // Points that came with the track are left as they are. A track without a spectral peak is
    // taken to have no stored spectrum, so the store is not asked.
    if (!track.spectrumPoints.empty() || !track.spectralPeakDB)
        return;
    // The cache holds one track, keyed by id. An empty result is kept too, so a track without
    // points does not cost a read at every signal.
    if (!storedSpectrum_ || storedSpectrum_->first != track.id)
        storedSpectrum_ = std::make_pair(track.id, context_.store.spectrum(track));
    track.spectrumPoints = storedSpectrum_->second;
}

// A file replaced by a FIFO, or gone, says so at the top of the column, where the eye starts, not
// only in the tag panel's read near its bottom.
void InspectorView::checkFile(const Track& track) {
    // The previous finding goes first, so that the rebuild that follows cannot show it while the
    // new check is still running.
    fileProblem_.reset();
    const KestruneSupport::UUID id = track.id;
    // The work gets its own copy of the path, and the id travels with the callback to recognise a
    // late answer. If track B is selected while A is being checked, A's answer finds B's id in
    // shown_ and is dropped.
    runOffThread(
        this, [path = track.url()] { return KestruneSupport::unreadableFileReason(path); },
        [this, id](const std::optional<std::string>& reason) {
            if (!reason || !shown_ || shown_->id != id)
                return;
            fileProblem_ = std::make_pair(id, tr("This file can't be read (%1).").arg(qs(*reason)));
            showFileProblem();
        });
}

// Called by rebuildDetail as well as by the callback of the file check, so it clears the slot
// first; otherwise a rebuild would add the same line a second time.
void InspectorView::showFileProblem() {
    InspectorStyle::clearLayout(fileProblemSlot_);
    if (fileProblem_ && shown_ && fileProblem_->first == shown_->id) {
        auto* line = warningLine(fileProblem_->second);
        line->setObjectName(QStringLiteral("fileProblem"));
        // A long reason wraps inside a narrow column instead of widening it.
        for (auto* label : line->findChildren<QLabel*>())
            label->setWordWrap(true);
        fileProblemSlot_->addWidget(line);
    }
}

QWidget* InspectorView::headerText(const Track& track) {
    auto* box = new QWidget;
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    // Without a title tag the file name stands in, extension included.
    const QString title = track.tags.title ? qs(*track.tags.title) : qs(track.url().filename().string());
    auto* titleLabel = new ClampedLabel(title, 2);
    titleLabel->setObjectName(QStringLiteral("title"));
    titleLabel->setFont(InspectorStyle::font(TextStyle::title3, false, QFont::DemiBold));
    v->addWidget(titleLabel);
    // Long names are cut with an ellipsis at the column's width, never widen it.
    const auto line = [v](const std::string& text, const QColor& color) {
        auto* label = new ClampedLabel(qs(text), 1);
        label->setFont(InspectorStyle::font(TextStyle::callout));
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, color);
        label->setPalette(p);
        v->addWidget(label);
    };
    // An absent tag and an empty one are treated alike: the line is left out, so no blank row
    // opens between the title and the grade.
    if (track.tags.artist && !track.tags.artist->empty())
        line(*track.tags.artist, InspectorStyle::secondary());
    if (track.tags.album && !track.tags.album->empty())
        line(*track.tags.album, InspectorStyle::tertiary());
    if (track.grade) {
        v->addSpacing(4);
        v->addWidget(new GradePill(*track.grade));
    }
    v->addStretch();
    return box;
}

// Refills the column from a single track. Updates are off from the first line to the last, so the
// emptied slots are not painted halfway; any new way out of this method has to turn them on again,
// or the column stays frozen.
void InspectorView::rebuildDetail(const Track& track) {
    detail_->setUpdatesEnabled(false);
    artwork_->setTrack(track);
    InspectorStyle::clearLayout(headerTextSlot_);
    headerTextSlot_->addWidget(headerText(track));

    showFileProblem();
    InspectorStyle::clearLayout(badgeSlot_);
    const auto& compat = library_.compatibilityByTrackID();
    // A track with no entry in the map gets no badge, just like one whose entry is ok.
    if (auto it = compat.find(track.id); it != compat.end() && !it->second.ok) {
        // The callback holds its own copy of the track, so the signal sends it as it was at this
        // build, even if the library's row has been replaced by the time of the click.
        badgeSlot_->addWidget(
            new CompatibilityBadge(it->second, deviceNames(context_.preferences), track.failureReason,
                                   [this, track] { emit sendToConverterRequested(track); }));
    }

    InspectorStyle::clearLayout(sectionsSlot_);
    // The old chart went with the cleared slot. The pointer stays null unless one of the sections
    // below contains a chart item.
    chart_ = nullptr;
    for (const auto& section : InspectorSections::detailSections(track)) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("section:") + section.title);
        auto* v = new QVBoxLayout(box);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(8);
        v->addWidget(InspectorStyle::caption(section.title));
        for (const Item& item : section.items) {
            switch (item.kind) {
            case Item::Kind::row:
                // The tone counts only for single-line rows, as detailRowMulti takes no colour. A
                // default QColor is an invalid one and stands for the row's usual value colour.
                v->addWidget(item.row.multiline
                                 ? InspectorStyle::detailRowMulti(item.row.label, item.row.value)
                                 : InspectorStyle::detailRow(item.row.label, item.row.value,
                                                             item.row.tone == InspectorSections::Tone::orange
                                                                 ? GradeStyle::orange()
                                                                 : QColor()));
                break;
            case Item::Kind::tempoKey:
                v->addWidget(tempoKeyDisplay(item.tempoKey));
                break;
            case Item::Kind::spectrumChart:
                chart_ = new SpectrumChart;
                chart_->setTrack(track);
                v->addWidget(chart_);
                v->addSpacing(4);
                break;
            case Item::Kind::transcodeWarning:
                // value(0) gives an empty string for an item without texts, where indexing would
                // run past the end of the list.
                v->addWidget(warningLine(item.texts.value(0)));
                break;
            case Item::Kind::sbrNote:
                v->addWidget(wrapping(item.texts.value(0), TextStyle::caption, GradeStyle::orange()));
                break;
            case Item::Kind::notes: {
                // The notes get a layout of their own so that they sit 4 apart instead of the
                // section's 8.
                auto* notes = new QVBoxLayout;
                notes->setContentsMargins(0, 4, 0, 0);
                notes->setSpacing(4);
                for (const QString& note : item.texts)
                    notes->addWidget(wrapping(note, TextStyle::caption, InspectorStyle::secondary()));
                v->addLayout(notes);
                break;
            }
            case Item::Kind::fileActions: {
                // One above the other: side by side they are wider than a narrow column.
                auto* row = new QVBoxLayout;
                row->setContentsMargins(0, 4, 0, 0);
                row->setSpacing(6);
                auto* reveal = new QPushButton(Icons::symbol("folder"), tr("Reveal in File Manager"));
                // Both buttons read shown_ at the moment of the click, so they need no copy of the
                // path.
                connect(reveal, &QPushButton::clicked, this, &InspectorView::revealShownTrack);
                auto* copy = new QPushButton(Icons::symbol("doc.on.clipboard"), tr("Copy Path"));
                copy->setObjectName(QStringLiteral("copyPath"));
                connect(copy, &QPushButton::clicked, this, &InspectorView::copyShownTrackPath);
                for (auto* b : {reveal, copy}) {
                    QFont f = b->font();
                    // Scales the button's own font, so it follows the application's size: 13
                    // points become 11.7.
                    f.setPointSizeF(f.pointSizeF() * 0.9);
                    b->setFont(f);
                    row->addWidget(b, 0, Qt::AlignLeft);
                }
                v->addLayout(row);
                break;
            }
            // Not drawn among the sections: the issue text comes from issueSection and goes into
            // its own slot below the tag panel.
            case Item::Kind::issueText:
                break;
            }
        }
        sectionsSlot_->addWidget(box);
    }

    if (tagPanel_)
        tagPanel_->setTrack(track);

    InspectorStyle::clearLayout(issueSlot_);
    if (auto issue = InspectorSections::issueSection(track)) {
        // front() below needs at least one item, so issueSection must not return a section with an
        // empty list.
        issueSlot_->addWidget(InspectorStyle::caption(issue->title));
        issueSlot_->addWidget(
            wrapping(issue->items.front().texts.value(0), TextStyle::callout, GradeStyle::red()));
    }
    detail_->setUpdatesEnabled(true);
}

// Takes the path from the shown copy, not from the library's current selection, and does nothing
// while the placeholder is up.
void InspectorView::revealShownTrack() {
    if (shown_)
        context_.desktop.reveal(shown_->fingerprint.absolutePath);
}

void InspectorView::copyShownTrackPath() {
    if (!shown_)
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(qs(shown_->fingerprint.absolutePath));
}
