/*
 * Draws the library table's cells by hand where the default single line of text is not enough. The
 * table's view calls paint() per cell: it tells folder headers from track rows, lets the style
 * draw a track cell's background and selection, then hands the column's painter a small bundle of
 * painter, option and padded rectangle. Track values and verdicts are read from the library model
 * at paint time, so nothing is cached here. The painters may leave pen, brush and font changed,
 * because paint() and the header painter save and restore the painter around them.
 */
#include "App/Library/TrackCellDelegate.h"

#include <algorithm>

#include <QApplication>
#include <QPainter>

#include <fmt/format.h>

#include "App/Library/LibraryViewModel.h"
#include "App/Library/TrackTableModel.h"
#include "App/Shared/CamelotColor.h"
#include "App/Shared/Formatters.h"
#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"

using namespace KestruneCore;

namespace {

// One track's cell being painted: `rect` is the cell's room for content, inside its padding.
struct TrackCell {
    // References to paint()'s own painter and local option copy: a cell is good for one paint call
    // and must not be kept.
    QPainter& painter;
    const QStyleOptionViewItem& option;
    QRect rect;
    const QPalette& palette() const { return option.palette; }
};

// Taken from the cell's own palette, so dimmed text follows the theme instead of a fixed grey.
QColor secondaryText(const QPalette& palette) {
    return palette.color(QPalette::PlaceholderText);
}

// The second line's font under a name or a key.
QFont smallFont(const QFont& font) {
    // Works on a copy, at 85 percent of the size: a 10 pt cell font gives 8.5 pt.
    QFont small = font;
    small.setPointSizeF(font.pointSizeF() * 0.85);
    return small;
}

// A value not known (yet).
void paintMissing(const TrackCell& cell) {
    // Shows the same text that paintTextCell() compares against, so a missing value looks alike in
    // hand-painted and plain columns.
    cell.painter.setPen(secondaryText(cell.palette()));
    cell.painter.drawText(cell.rect, Qt::AlignVCenter | Qt::AlignLeft,
                          QString::fromUtf8(Formatters::kMissing));
}

// A warning mark at the cell's right edge, after the value.
void paintTrailingMark(const TrackCell& cell, const char* symbol, const QColor& color) {
    // A 12 pixel square, centred by starting 6 above the middle. With the cell's right edge at 100
    // it starts at 88.
    Icons::symbol(symbol, color)
        .paint(&cell.painter, QRect(cell.rect.right() - 12, cell.rect.center().y() - 6, 12, 12));
}

// The title over the file's name, after a tick or a cross for the chosen players; no verdict (a row
// not analysed yet, or no player chosen) shows neither.
void paintNameCell(const TrackCell& cell, const QModelIndex& index, const Compatibility* verdict) {
    QPainter& painter = cell.painter;
    const QRect& r = cell.rect;
    // A null verdict means there is nothing to say about the track yet, which is not the same as a
    // failed check, so no icon is drawn.
    if (verdict) {
        const bool ok = verdict->ok;
        Icons::symbol(ok ? "checkmark.circle.fill" : "xmark.octagon.fill",
                      ok ? GradeStyle::green() : GradeStyle::red())
            .paint(&painter, QRect(r.left(), r.center().y() - 8, 16, 16));
    }
    // The text starts 24 pixels in (a 16 pixel icon and a gap of 8) even when no icon was drawn,
    // so that names stay lined up between rows with and without a verdict.
    const QRect text = r.adjusted(24, 2, 0, -2);
    const QFont& font = cell.option.font;
    painter.setPen(cell.palette().color(cell.option.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                                   : QPalette::Text));
    const QString name = index.data(Qt::DisplayRole).toString();
    // The name sits at the bottom of the upper half and the file name at the top of the lower
    // half, so the two lines meet in the middle. In a 36 pixel row the text area is 32 high and
    // each half gets 16.
    painter.drawText(text.adjusted(0, 0, 0, -text.height() / 2), Qt::AlignBottom | Qt::AlignLeft,
                     QFontMetrics(font).elidedText(name, Qt::ElideRight, text.width()));
    const QString file = index.data(TrackTableModel::FileNameRole).toString();
    const QFont small = smallFont(font);
    // Set only after the name is drawn, and elided below with the small font's own metrics:
    // measuring with the larger font would cut the file name too early.
    painter.setFont(small);
    painter.setPen(secondaryText(cell.palette()));
    painter.drawText(text.adjusted(0, text.height() / 2, 0, 0), Qt::AlignTop | Qt::AlignLeft,
                     QFontMetrics(small).elidedText(file, Qt::ElideRight, text.width()));
}

// A track without a steady beat says so instead of a tempo; a tempo that is not steady throughout
// carries a mark.
void paintBpmCell(const TrackCell& cell, const Track& t) {
    QPainter& painter = cell.painter;
    const QRect& r = cell.rect;
    // Must come before the plain check for a missing tempo, which would otherwise swallow this
    // case. An unset stability compares unequal to beatless and so falls through to it.
    if (!t.bpm && t.tempoStability == TempoStability::beatless) {
        painter.setPen(secondaryText(cell.palette()));
        painter.drawText(r, Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetrics(cell.option.font)
                             .elidedText(QString::fromStdString(displayName(TempoStability::beatless)),
                                         Qt::ElideRight, r.width()));
        return;
    }
    if (!t.bpm) {
        paintMissing(cell);
        return;
    }
    painter.setPen(cell.palette().color(QPalette::Text));
    painter.drawText(r, Qt::AlignVCenter | Qt::AlignLeft,
                     QString::fromStdString(fmt::format("{:.1f}", *t.bpm)));
    // Reached only with a tempo present. A shifting tempo gets the orange mark, any other
    // stability but stable a dimmed one, and an unset stability none.
    if (t.tempoStability && *t.tempoStability != TempoStability::stable)
        paintTrailingMark(cell, "waveform.path",
                          *t.tempoStability == TempoStability::shifting ? GradeStyle::orange()
                                                                        : secondaryText(cell.palette()));
}

// The Camelot code in a capsule of its colour, over the key's name.
void paintKeyCell(const TrackCell& cell, const Track& t) {
    if (!t.key) {
        paintMissing(cell);
        return;
    }
    QPainter& painter = cell.painter;
    const QRect& r = cell.rect;
    const QString code = QString::fromStdString(t.key->camelot());
    const QFont small = smallFont(cell.option.font);
    QFont bold = small;
    bold.setBold(true);
    const QFontMetrics fm(bold);
    // Sized from the bold font that the code is drawn in: 5 pixels of room on the left and right,
    // 2 above and below.
    const QRect capsule(r.left(), r.top() + 3, fm.horizontalAdvance(code) + 10, fm.height() + 4);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(CamelotColor::color(code));
    painter.setPen(Qt::NoPen);
    // A radius of half the height turns the short sides into half circles.
    painter.drawRoundedRect(capsule, capsule.height() / 2.0, capsule.height() / 2.0);
    painter.setFont(bold);
    // The outline was switched off for the capsule; without a new pen the code would not be drawn.
    painter.setPen(CamelotColor::textColor(code));
    painter.drawText(capsule, Qt::AlignCenter, code);
    painter.setFont(small);
    painter.setPen(secondaryText(cell.palette()));
    // QRect::bottom() is the last row inside the rectangle, so the name starts one below it. With
    // the capsule ending at 22 and the cell at 35, the name gets the 13 rows from 23 to 35.
    painter.drawText(QRect(r.left(), capsule.bottom() + 1, r.width(), r.bottom() - capsule.bottom()),
                     Qt::AlignTop | Qt::AlignLeft, QString::fromStdString(t.key->displayName()));
}

// A genre tag that is absent, empty or only spaces counts as missing. The text is trimmed before
// it is elided, so stray spaces take no room.
void paintGenreCell(const TrackCell& cell, const Track& t) {
    const QString genre = QString::fromStdString(t.tags.genre.value_or("")).trimmed();
    if (genre.isEmpty()) {
        paintMissing(cell);
        return;
    }
    cell.painter.setPen(secondaryText(cell.palette()));
    cell.painter.drawText(
        cell.rect, Qt::AlignVCenter | Qt::AlignLeft,
        QFontMetrics(cell.option.font).elidedText(genre, Qt::ElideRight, cell.rect.width()));
}

// The measured cut-off in its grade's colour, marked when the file looks transcoded.
void paintCutoffCell(const TrackCell& cell, const Track& t) {
    if (!t.spectralCutoffHz) {
        paintMissing(cell);
        return;
    }
    // The cast keeps the division from dropping the fraction: 16480 Hz shows as 16.5 kHz.
    cell.painter.setPen(GradeStyle::cutoffColor(*t.spectralCutoffHz));
    cell.painter.drawText(
        cell.rect, Qt::AlignVCenter | Qt::AlignLeft,
        QString::fromStdString(fmt::format("{:.1f} kHz", static_cast<double>(*t.spectralCutoffHz) / 1000.0)));
    if (t.transcodeSuspected)
        paintTrailingMark(cell, "exclamationmark.triangle.fill", GradeStyle::orange());
}

// The grade's pill, marked right after it when the file looks transcoded.
void paintGradeCell(const TrackCell& cell, const Track& t) {
    // An ungraded track leaves the cell blank rather than showing the missing-value text.
    if (!t.grade)
        return;
    const QRect& r = cell.rect;
    // The returned width places the warning, 6 pixels past the pill, so the mark moves with the
    // length of the grade's label.
    const int w = GradeStyle::paintPill(cell.painter, r, *t.grade);
    if (t.transcodeSuspected)
        Icons::symbol("exclamationmark.triangle.fill", GradeStyle::orange())
            .paint(&cell.painter, QRect(r.left() + w + 6, r.center().y() - 6, 12, 12));
}

// The model's text: the format in the text colour, the other columns and a missing value dimmed.
void paintTextCell(const TrackCell& cell, const QModelIndex& index) {
    const QString text = index.data(Qt::DisplayRole).toString();
    // The missing value is recognised by its text, so the model has to return exactly
    // Formatters::kMissing for it to be dimmed in the format column.
    cell.painter.setPen(text == QString::fromUtf8(Formatters::kMissing) ||
                                index.column() != TrackTableModel::format
                            ? secondaryText(cell.palette())
                            : cell.palette().color(QPalette::Text));
    cell.painter.drawText(cell.rect, Qt::AlignVCenter | Qt::AlignLeft, text);
}

// The track count and the grade chips at the header's right, worst grade first; returns the left
// edge of what they take.
int paintGroupCounts(QPainter& painter, const QStyleOptionViewItem& opt, const QRect& r,
                     const TrackFolderGrouping::IndexGroup& group) {
    // x is the right edge of the room still free and moves left with each item. With x at 500 and
    // a count 50 wide, the count starts at 450 and x becomes 440; a number 8 wide then starts at
    // 432, its dot at 422, and x becomes 410.
    int x = r.right();
    const QString count =
        QString::fromStdString(Formatters::counted(group.indices.size(), "track", "tracks"));
    const int countWidth = QFontMetrics(opt.font).horizontalAdvance(count);
    painter.drawText(QRect(x - countWidth, r.top(), countWidth, r.height()), Qt::AlignVCenter, count);
    x -= countWidth + 10;
    // Listed best first because drawing runs from right to left; read from the left, the worst
    // grade comes first. A grade left out of this list would get no chip.
    for (QualityGrade g : {QualityGrade::excellent, QualityGrade::good, QualityGrade::acceptable,
                           QualityGrade::unsupported, QualityGrade::poor, QualityGrade::failed}) {
        auto it = group.gradeBreakdown.find(g);
        if (it == group.gradeBreakdown.end() || it->second < 1)
            continue;
        const QString n = QString::number(it->second);
        const int w = QFontMetrics(opt.font).horizontalAdvance(n);
        painter.drawText(QRect(x - w, r.top(), w, r.height()), Qt::AlignVCenter, n);
        painter.setBrush(GradeStyle::color(g));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRect(x - w - 10, r.center().y() - 3, 7, 7));
        // Brings back the text pen for the next number, after the dot was filled without an
        // outline.
        painter.setPen(secondaryText(opt.palette));
        x -= w + 22;
    }
    return x;
}

// A folder section's header: folder symbol, name and path, then the counts at the right.
void paintGroupHeader(QPainter& painter, const QStyleOptionViewItem& opt, const TrackTableModel& model,
                      const QModelIndex& index) {
    // The background is drawn in whichever column is asked for, the header's content just in
    // column 0.
    QApplication::style()->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, &painter, opt.widget);
    if (index.column() != 0)
        return;
    // A header is a top-level row, so its row number is the position of its folder in the model's
    // groups.
    const auto& group = model.groups()[static_cast<std::size_t>(index.row())];
    painter.save();
    QRect r = opt.rect.adjusted(4, 0, -4, 0);
    Icons::symbol("folder").paint(&painter, QRect(r.left(), r.center().y() - 8, 16, 16));
    QFont bold = opt.font;
    bold.setBold(true);
    const QString name = index.data(Qt::DisplayRole).toString();
    // Font and pen have to be set before the counts: paintGroupCounts() measures with the option's
    // font but draws with whatever the painter holds.
    painter.setFont(opt.font);
    painter.setPen(secondaryText(opt.palette));
    const int x = paintGroupCounts(painter, opt, r, group);
    // The name takes what the count and chips leave, elided rather than drawn under them.
    const int nameLeft = r.left() + 22;
    // Never negative, even when the counts leave no room. With x at 410 and the name starting at
    // 26, the name may take 372 pixels.
    const int nameRoom = std::max(0, x - 12 - nameLeft);
    const QString shownName = QFontMetrics(bold).elidedText(name, Qt::ElideRight, nameRoom);
    const int nameWidth = QFontMetrics(bold).horizontalAdvance(shownName);
    painter.setFont(bold);
    painter.setPen(opt.palette.color(QPalette::Text));
    painter.drawText(QRect(nameLeft, r.top(), nameRoom, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     shownName);
    painter.setFont(opt.font);
    painter.setPen(secondaryText(opt.palette));
    // Measured from the name as shown, after eliding, so the path follows it directly.
    const int pathLeft = nameLeft + nameWidth + 8;
    const QString path = QString::fromStdString(group.folderPath);
    // The path is left out when the name has used up the room; otherwise it is cut in the middle,
    // which keeps its beginning and its last folder end visible.
    if (x - 12 > pathLeft)
        painter.drawText(QRect(pathLeft, r.top(), x - 12 - pathLeft, r.height()), Qt::AlignVCenter,
                         QFontMetrics(opt.font).elidedText(path, Qt::ElideMiddle, x - 12 - pathLeft));
    painter.restore();
}

} // namespace

// The library is held by reference and must outlive the delegate.
TrackCellDelegate::TrackCellDelegate(LibraryViewModel& library, QObject* parent)
    : QStyledItemDelegate(parent), library_(library) {}

// Raises the style's height to at least 28 pixels for a folder header and 36 for a track row,
// which has to hold two lines. A larger height, as from a big font, is kept.
QSize TrackCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    s.setHeight(std::max(s.height(), index.data(TrackTableModel::IsGroupRole).toBool() ? 28 : 36));
    return s;
}

void TrackCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    // The cast is unchecked: the view must use a TrackTableModel directly, not through a proxy
    // model.
    const auto* model = static_cast<const TrackTableModel*>(index.model());
    if (index.data(TrackTableModel::IsGroupRole).toBool()) {
        paintGroupHeader(*painter, opt, *model, index);
        return;
    }
    // No track stands behind an index whose row the library's list no longer reaches; the base
    // class then paints the cell and the track list is not touched.
    const auto ti = model->trackIndex(index);
    if (!ti) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const Track& t = library_.tracks()[*ti];
    // Background and selection from the style, then our own content.
    opt.text.clear();
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
    painter->save();
    const TrackCell cell{*painter, opt, opt.rect.adjusted(4, 0, -4, 0)};
    switch (static_cast<TrackTableModel::Column>(index.column())) {
    case TrackTableModel::name: {
        const auto& verdicts = library_.compatibilityByTrackID();
        const auto verdict = verdicts.find(t.id);
        // The painter gets a pointer into the library's map, used only during this call; a track
        // without an entry passes null.
        paintNameCell(cell, index, verdict == verdicts.end() ? nullptr : &verdict->second);
        break;
    }
    case TrackTableModel::bpm:
        paintBpmCell(cell, t);
        break;
    case TrackTableModel::key:
        paintKeyCell(cell, t);
        break;
    case TrackTableModel::genre:
        paintGenreCell(cell, t);
        break;
    case TrackTableModel::cutoff:
        paintCutoffCell(cell, t);
        break;
    case TrackTableModel::grade:
        paintGradeCell(cell, t);
        break;
    // Format, bitrate, sample rate, bit depth, duration and loudness: the columns whose display
    // text comes from the model.
    default:
        paintTextCell(cell, index);
    }
    painter->restore();
}
