/*
 * Reads a track's file tags in a background job, compares them with the track's own values and
 * builds the rows, the write button and the result banner from the outcome. setTrack() starts
 * loadTags(), whose job hands a ReadOutcome to apply(); that stores it and calls rebuild(), which
 * recreates the widgets from the members. performWrite() runs in the background too and, on
 * success, goes through loadTags() again before writeFinished is emitted. The jobs work on
 * captured copies and the service pointer, not on the panel's members. A change of state shows
 * only after rebuild().
 */
#include "App/Inspector/TagsInspectorPanel.h"
#include "App/Shared/QtText.h"

#include <utility>

#include <QHBoxLayout>
#include <QLabel>

#include <fmt/format.h>

#include "App/Inspector/ActivitySpinner.h"
#include "App/Inspector/InspectorStyle.h"
#include "App/Shared/OffThread.h"
#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"
#include "App/Tagging/TagFileEvents.h"
#include "KestruneCore/Services/Tagging/TagErrorText.h"
#include "KestruneCore/Services/Tagging/TagFieldPolicy.h"
#include "KestruneCore/Services/Tagging/TagWriterError.h"
#include "KestruneCore/Services/Tagging/TagWritingService.h"
#include "KestruneSupport/PathText.h"

using namespace KestruneCore;
using InspectorStyle::TextStyle;

namespace {

// Stands for an absent value in tag rows and on either side of a change row, so filling an empty
// title reads "— → Title".
QString missing() {
    return QString::fromUtf8("\u2014");
}

// The panel's words for a failed read: a format whose tags are never written is said as such,
// anything else as what went wrong.
// The details go to the debug log.
QString readFailureText(const std::filesystem::path& file, const std::exception_ptr& error) {
    // The type behind an exception_ptr can only be examined by throwing it again; the more
    // specific TagWriterError handler has to come before the general one.
    try {
        std::rethrow_exception(error);
    } catch (const TagWriterError& e) {
        // An unsupported format returns here, before the logging and the check for the file, since
        // it is an expected answer and not a fault.
        if (e.kind() == TagWriterError::Kind::unsupportedFormat)
            return qs(TagErrorText::describe(e));
        KestruneSupport::DebugLog::shared().log(
            "tagging.read", "failure",
            {{"path", KestruneSupport::storedPathText(file)}, {"error", e.what()}});
    } catch (const std::exception& e) {
        KestruneSupport::DebugLog::shared().log(
            "tagging.read", "failure",
            {{"path", KestruneSupport::storedPathText(file)}, {"error", e.what()}});
    } catch (...) {
    }
    // Writers tell a missing file in their own ways; the user is told the plain fact.
    std::error_code ec;
    // The error_code overload keeps a failing lookup from throwing out of this function, which
    // itself runs inside loadTags()'s catch block.
    if (!std::filesystem::exists(std::filesystem::status(file, ec)))
        return QStringLiteral("Could not read tags: the file is no longer where the library has it.");
    return QStringLiteral("Could not read tags: ") + qs(TagErrorText::describe(error));
}

// Catches every change type except double, such as text, integers and flags, where only exact
// equality counts. For two doubles the plain overload below wins over this template.
template <class T> bool shownAlike(TagField, const T& a, const T& b) {
    return a == b;
}

// Compares the formatted texts, not the numbers: a held BPM of 128.04 and a proposed 127.96 both
// read "128.0" and count as alike. Every double field other than BPM is compared at two decimals,
// so -8.461 and -8.457 match as "-8.46".
bool shownAlike(TagField field, double a, double b) {
    return field == TagField::bpm ? TagsInspectorPanel::bpmText(a) == TagsInspectorPanel::bpmText(b)
                                  : TagsInspectorPanel::decibelText(a) == TagsInspectorPanel::decibelText(b);
}

// A value the file already holds, as the panel shows it, is no change to offer: otherwise a
// written file would go on proposing each value over itself, and Write would never settle.
void dropValuesAlreadyHeld(TagDiff& diff) {
    // Runs on the fresh diff before it reaches the panel, so hasAnyWrite() and the change rows see
    // the reduced set. The existing value stays; only the proposal and its write flag are cleared.
    // A change lacking either side is left alone, because filling an empty field is a real change.
    TagDiff::forEachChange(diff, [](TagField field, auto& change) {
        if (change.existing && change.proposed && shownAlike(field, *change.existing, *change.proposed)) {
            change.proposed.reset();
            change.willWrite = false;
        }
    });
}

QLabel* valueLabel(const QString& text, const QColor& color, QFont::Weight weight = QFont::Normal) {
    auto* l = new QLabel(text);
    // A label left to detect its format would render tag text that looks like HTML as markup.
    l->setTextFormat(Qt::PlainText);
    l->setFont(InspectorStyle::font(TextStyle::callout, true, weight));
    l->setToolTip(text.toHtmlEscaped());
    // An ignored width hint lets a long value be cut instead of forcing the inspector wider;
    // addDiffRow() overrides this for the old value.
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    return l;
}

// One tag row: the value, or a tertiary dash when the file holds none.
QWidget* tagRow(const QString& label, const std::optional<QString>& value) {
    return InspectorStyle::detailRow(label, value ? *value : missing(),
                                     value ? InspectorStyle::primary() : InspectorStyle::tertiary());
}

// The switch has no default, so a compiler can warn when a new kind is added without a color. The
// unchanged case falls to the primary color, though addDiffRow() returns before asking for it.
QColor kindColor(TagChangeKind kind) {
    switch (kind) {
    case TagChangeKind::filling:
        return GradeStyle::green();
    case TagChangeKind::overwriting:
        return GradeStyle::yellow();
    case TagChangeKind::skipped:
        return GradeStyle::red();
    case TagChangeKind::unchanged:
        break;
    }
    return InspectorStyle::primary();
}

// `format` turns a T into the row's text and is called only for a side that holds a value. Passing
// the same bpmText() or decibelText() that shownAlike() compares keeps a row from showing two
// identical numbers.
template <class T, class Format>
void addDiffRow(QVBoxLayout* layout, const QString& label, const TagDiff::Change<T>& change, Format format) {
    const TagChangeKind kind = change.kind();
    if (kind == TagChangeKind::unchanged)
        return;
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    auto* name = InspectorStyle::label(label, TextStyle::callout, InspectorStyle::secondary());
    name->setFixedWidth(100);
    h->addWidget(name);
    auto* existing =
        valueLabel(change.existing ? format(*change.existing) : missing(), InspectorStyle::tertiary());
    // The old value keeps its width; the new one takes what is left and is cut when too long.
    existing->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    h->addWidget(existing);
    h->addWidget(
        InspectorStyle::label(QStringLiteral("\u2192"), TextStyle::callout, InspectorStyle::tertiary()));
    auto* proposed =
        valueLabel(change.proposed ? format(*change.proposed) : missing(), kindColor(kind), QFont::Medium);
    proposed->setObjectName(QStringLiteral("proposed"));
    QFont f = proposed->font();
    // A skipped change still shows the value that was considered, struck through and red, so the
    // user sees what will not be written.
    f.setStrikeOut(kind == TagChangeKind::skipped);
    proposed->setFont(f);
    h->addWidget(proposed, 1);
    row->setObjectName(QStringLiteral("change:") + label);
    layout->addWidget(row);
}

} // namespace

// What a read job carries back. On success `tags` and `diff` are set and `error` is empty; on
// failure `tags` is empty and `error` holds the text to show. apply() decides between the two by
// `tags` alone.
struct TagsInspectorPanel::ReadOutcome {
    std::uint64_t sequence = 0;
    KestruneSupport::UUID trackID;
    std::optional<ReadTags> tags;
    std::optional<TagDiff> diff;
    QString error;
};

// The panel keeps the bare service pointer and copies it into its background jobs, so the service
// must outlive both the panel and any job still running.
TagsInspectorPanel::Services TagsInspectorPanel::Services::of(TagWritingEnvironment& environment) {
    return Services{environment.service(), environment.state(), qs(environment.message())};
}

// Only a count of exactly 1 drops the plural: "Wrote 1 field", but "Wrote 0 fields".
QString TagsInspectorPanel::WriteResult::text() const {
    if (!success)
        return failureMessage;
    return QString::fromStdString(
        fmt::format("Wrote {} field{}", changedFields, changedFields == 1 ? "" : "s"));
}

// The precision here also decides which BPM differences are offered, through shownAlike(). With a
// second decimal, 128.04 against 127.96 would become a proposed change.
QString TagsInspectorPanel::bpmText(double bpm) {
    return qs(fmt::format("{:.1f}", bpm));
}

// Serves loudness and peak alike, and sets the tolerance for every double field other than BPM in
// shownAlike().
QString TagsInspectorPanel::decibelText(double value) {
    return qs(fmt::format("{:.2f}", value));
}

QString TagsInspectorPanel::flagText(bool flag) {
    return flag ? QStringLiteral("yes") : QStringLiteral("no");
}

TagsInspectorPanel::TagsInspectorPanel(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(0, 0, 0, 0);
    content_->setSpacing(8);
    // An undo or a bulk write changed the file behind the panel: what it shows is stale.
    connect(&TagFileEvents::shared(), &TagFileEvents::tagsChanged, this, [this](const QByteArray& path) {
        // The signal carries the path of any changed file, so the bytes must equal the shown
        // track's stored path; other files are ignored.
        if (!track_ || track_->fingerprint.absolutePath != path.toStdString())
            return;
        // The banner tells of a write that the file's newer change has overtaken, so it goes at
        // once, while the tag rows stay until the new read lands.
        lastWriteResult_.reset();
        loadTags();
        rebuild();
    });
    rebuild();
}

// Matching shownTrackID_ to the current track matters because rows and diff can still be the
// previous track's while a read is under way. performWrite() clears that id after a success, which
// keeps this false until the file has been read again.
bool TagsInspectorPanel::canWrite() const {
    return services_.service && track_ && shownTrackID_ == track_->id && diff_ && diff_->hasAnyWrite() &&
           !isWriting_;
}

void TagsInspectorPanel::setTrack(const Track& track) {
    const bool sameTrack = track_ && track_->id == track.id;
    // The copy is replaced even when the id is the same, so the next read or write uses the newest
    // values, but that alone starts no read.
    track_ = track;
    if (sameTrack)
        return;
    // A re-read pending after a write belonged to the previous track; left set, the flag would
    // make the new track's first read emit writeFinished.
    reloadAfterWrite_ = false;
    loadTags();
    // The old rows stay in place, but the button is made anew and comes out disabled, as
    // shownTrackID_ no longer matches.
    rebuild();
}

void TagsInspectorPanel::forgetTrack() {
    track_.reset();
    ++latestRead_; // a read under way lands nowhere
    reloadAfterWrite_ = false;
    shownTrackID_.reset();
    readTags_.reset();
    diff_.reset();
    loadError_.reset();
    rebuild();
}

void TagsInspectorPanel::loadTags() {
    if (!services_.service || !track_)
        return;
    // The number is taken before the job starts, so starting a read makes all earlier ones stale.
    // If track A's read is 1 and B's is 2, a late arrival of 1 fails the comparison in apply().
    const std::uint64_t sequence = ++latestRead_;
    runOffThread(
        this,
        [service = services_.service, track = *track_, sequence] {
            ReadOutcome outcome{sequence, track.id, std::nullopt, std::nullopt, {}};
            try {
                ReadTags tags = service->read(track.url());
                outcome.diff = TagDiffComputer::diff(track, tags, TagWriteRequest::fromTrack(track),
                                                     toPolicySet(SafetyPreset::recommended));
                dropValuesAlreadyHeld(*outcome.diff);
                // Stored last, so an exception while computing the diff also leaves `tags` empty
                // and is shown as a failed read.
                outcome.tags = std::move(tags);
            } catch (...) {
                outcome.error = readFailureText(track.url(), std::current_exception());
            }
            return outcome;
        },
        [this](const ReadOutcome& outcome) { apply(outcome); });
}

void TagsInspectorPanel::apply(const ReadOutcome& outcome) {
    // A read of a track no longer shown, or one overtaken by a newer read, changes nothing.
    if (outcome.sequence != latestRead_ || !track_ || outcome.trackID != track_->id)
        return;
    // Set for a failed read too: the error then belongs to the current track, and a banner for
    // that track may show again once tags are read.
    shownTrackID_ = outcome.trackID;
    readTags_ = outcome.tags;
    diff_ = outcome.diff;
    loadError_ = outcome.tags ? std::nullopt : std::optional<QString>(outcome.error);
    // The widgets are renewed before the signals go out, so a listener finds the new rows and
    // button in place.
    rebuild();
    emit tagsLoaded();
    // Takes and clears the flag in one step, so one write is announced once, even if its re-read
    // failed. If a newer read overtook that re-read, the flag waits for the newer one.
    if (std::exchange(reloadAfterWrite_, false))
        emit writeFinished();
}

void TagsInspectorPanel::performWrite() {
    if (!canWrite())
        return;
    // Set before the job starts, so canWrite() turns a second click away until the callback clears
    // it.
    isWriting_ = true;
    lastWriteResult_.reset();
    rebuild();
    struct Outcome {
        KestruneSupport::UUID trackID;
        WriteResult result;
    };
    // The job gets the track and not the diff on screen: the rows are a preview, and the request
    // is built afresh from the track's values.
    runOffThread(
        this,
        [service = services_.service, track = *track_] {
            Outcome o{track.id, {}};
            try {
                // The service reads the file's tags again and applies the policy itself.
                const TagWriteOutcome written = service->write(TagWriteRequest::fromTrack(track), track.url(),
                                                               toPolicySet(SafetyPreset::recommended));
                o.result.success = true;
                o.result.changedFields = static_cast<int>(written.receipt.changedFields.size());
                if (written.undoUnavailableReason)
                    o.result.undoUnavailable = qs(*written.undoUnavailableReason);
            } catch (...) {
                o.result.failureMessage =
                    QStringLiteral("Write failed: ") + qs(TagErrorText::describe(std::current_exception()));
            }
            return o;
        },
        [this](const Outcome& o) {
            // The flag covers the whole panel, whichever track is shown, so it is cleared before
            // the track check. Otherwise changing tracks during a write would leave the button
            // disabled for good.
            isWriting_ = false;
            // A write for a track no longer shown reports nothing here (the service logged it).
            if (!track_ || o.trackID != track_->id) {
                rebuild();
                return;
            }
            lastWriteResult_ = o.result;
            lastWriteTrackID_ = o.trackID;
            if (o.result.success) {
                // Until the file has been read again, the rows are the old ones: no second write.
                shownTrackID_.reset();
                // apply() uses this to emit writeFinished once the written file has been read
                // back, so a listener sees the new tags at that moment.
                reloadAfterWrite_ = true;
                loadTags();
            }
            // After a success the banner is still held back here, because shownTrackID_ is empty
            // and differs from lastWriteTrackID_; it appears with the re-read rows. A failure
            // shows at once.
            rebuild();
            if (!o.result.success)
                emit writeFinished();
        });
}

// Builds everything from the members and keeps no widget state between calls. With no service,
// only the caption and the message, if there is one, appear. With a service, the panel shows an
// error, a spinner or the full set of rows, depending on readTags_ and loadError_.
void TagsInspectorPanel::rebuild() {
    setUpdatesEnabled(false);
    // Cleared before the layout is emptied, so writeButton() does not hand out the discarded
    // button when no new one follows.
    writeButton_ = nullptr;
    InspectorStyle::clearLayout(content_);
    content_->addWidget(InspectorStyle::caption(QStringLiteral("File Tags")));
    if (!services_.message.isEmpty()) {
        // Red means tag writing is off altogether; orange means it works but comes with a
        // restriction worth telling.
        const bool off = services_.service == nullptr;
        auto* note = InspectorStyle::label(services_.message, TextStyle::caption,
                                           off ? GradeStyle::red() : GradeStyle::orange());
        note->setWordWrap(true);
        content_->addWidget(note);
    }
    if (services_.service) {
        if (!readTags_) {
            if (loadError_) {
                auto* error = InspectorStyle::label(*loadError_, TextStyle::callout, GradeStyle::red());
                error->setObjectName(QStringLiteral("loadError"));
                error->setWordWrap(true);
                content_->addWidget(error);
            } else {
                auto* row = new QHBoxLayout;
                row->setSpacing(6);
                row->addWidget(new ActivitySpinner);
                row->addWidget(InspectorStyle::label(QStringLiteral("Reading tags\u2026"), TextStyle::caption,
                                                     InspectorStyle::secondary()));
                row->addStretch();
                content_->addLayout(row);
            }
        } else {
            addTagRows(content_);
            addChangeRows(content_);
            addWriteRow(content_);
            addResultBanner(content_);
        }
    }
    setUpdatesEnabled(true);
}

// Needs readTags_ to be set, which rebuild() checks. A tag that is present but empty shows as
// empty text; only an absent one becomes the dash.
void TagsInspectorPanel::addTagRows(QVBoxLayout* layout) {
    const ReadTags& t = *readTags_;
    const auto text = [](const std::optional<std::string>& s) {
        return s ? std::optional<QString>(qs(*s)) : std::nullopt;
    };
    layout->addWidget(tagRow(QStringLiteral("Title"), text(t.title)));
    layout->addWidget(tagRow(QStringLiteral("Artist"), text(t.artist)));
    layout->addWidget(tagRow(QStringLiteral("Album"), text(t.album)));
    layout->addWidget(tagRow(QStringLiteral("Year"),
                             t.year ? std::optional<QString>(qs(fmt::format("{}", *t.year))) : std::nullopt));
    layout->addWidget(tagRow(QStringLiteral("Genre"), text(t.genre)));
    layout->addWidget(
        tagRow(QStringLiteral("BPM"), t.bpm ? std::optional<QString>(bpmText(*t.bpm)) : std::nullopt));
    layout->addWidget(tagRow(QStringLiteral("Camelot"), text(t.camelotKey)));
    layout->addWidget(tagRow(QStringLiteral("Musical Key"), text(t.musicalKey)));
    if (t.customFields.empty())
        return;
    layout->addSpacing(4);
    layout->addWidget(InspectorStyle::divider());
    layout->addSpacing(4);
    layout->addWidget(InspectorStyle::label(QStringLiteral("Custom"), TextStyle::caption,
                                            InspectorStyle::secondary(), QFont::Medium));
    // std::map orders names by their bytes: upper-case names before lower-case ones.
    for (const auto& [name, value] : t.customFields)
        layout->addWidget(tagRow(qs(name), qs(value)));
}

// Lists more fields than addTagRows() has fixed rows for: loudness, true peak, grade and the
// transcode flag appear as changes only. addDiffRow() leaves out the unchanged ones, so the
// section holds just what differs.
void TagsInspectorPanel::addChangeRows(QVBoxLayout* layout) {
    if (!diff_ || !diff_->hasAnyWrite())
        return;
    const TagDiff& d = *diff_;
    layout->addSpacing(4);
    layout->addWidget(InspectorStyle::divider());
    layout->addSpacing(4);
    layout->addWidget(InspectorStyle::label(QStringLiteral("PROPOSED CHANGES"), TextStyle::caption,
                                            InspectorStyle::tertiary(), QFont::DemiBold));
    const auto asText = [](const std::string& s) { return qs(s); };
    const auto asInteger = [](std::int64_t v) { return qs(fmt::format("{}", v)); };
    addDiffRow(layout, QStringLiteral("Title"), d.title, asText);
    addDiffRow(layout, QStringLiteral("Artist"), d.artist, asText);
    addDiffRow(layout, QStringLiteral("Album"), d.album, asText);
    addDiffRow(layout, QStringLiteral("Year"), d.year, asInteger);
    addDiffRow(layout, QStringLiteral("Genre"), d.genre, asText);
    addDiffRow(layout, QStringLiteral("BPM"), d.bpm, bpmText);
    addDiffRow(layout, QStringLiteral("Camelot"), d.camelotKey, asText);
    addDiffRow(layout, QStringLiteral("Musical Key"), d.musicalKey, asText);
    addDiffRow(layout, QStringLiteral("LUFS"), d.lufsIntegrated, decibelText);
    addDiffRow(layout, QStringLiteral("True Peak"), d.truePeakDB, decibelText);
    addDiffRow(layout, QStringLiteral("Grade"), d.qualityGrade, asText);
    addDiffRow(layout, QStringLiteral("Transcode?"), d.transcodeSuspected, flagText);
}

void TagsInspectorPanel::addWriteRow(QVBoxLayout* layout) {
    layout->addSpacing(8);
    writeButton_ =
        new QPushButton(isWriting_ ? QStringLiteral("Writing\u2026") : QStringLiteral("Write Tags"));
    if (isWriting_) {
        // The small spinner before the label.
        auto* spinner = new ActivitySpinner(12, writeButton_);
        // The spinner is a child of the button and in no layout, so it is placed by hand. The
        // button has no final size yet, hence the size hint: a height of 30 and a spinner of 12
        // give y = 9. The left padding then moves the label clear of it.
        spinner->move(8, (writeButton_->sizeHint().height() - spinner->height()) / 2);
        writeButton_->setStyleSheet(QStringLiteral("QPushButton { padding-left: 24px; }"));
    }
    // Evaluated once per build, not tracked: whatever alters canWrite() has to call rebuild() for
    // the button to follow.
    writeButton_->setEnabled(canWrite());
    writeButton_->setToolTip(diff_ && diff_->hasAnyWrite()
                                 ? QStringLiteral("Apply proposed changes to this file's tags.")
                                 : QStringLiteral("No changes to write."));
    connect(writeButton_, &QPushButton::clicked, this, &TagsInspectorPanel::performWrite);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(writeButton_);
    row->addStretch();
    layout->addLayout(row);
}

void TagsInspectorPanel::addResultBanner(QVBoxLayout* layout) {
    // The outcome of a write belongs to its track: it is not shown under another track's rows.
    if (!lastWriteResult_ || lastWriteTrackID_ != shownTrackID_)
        return;
    const WriteResult& r = *lastWriteResult_;
    const QColor color = r.success ? GradeStyle::green() : GradeStyle::red();
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* icon = new QLabel;
    icon->setPixmap(
        Icons::symbol(r.success ? "checkmark.circle.fill" : "exclamationmark.triangle.fill", color)
            .pixmap(12, 12));
    // Top alignment keeps the icon beside the first line when a long failure text wraps.
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* text = InspectorStyle::label(r.text(), TextStyle::caption, color);
    text->setObjectName(QStringLiteral("writeResult"));
    text->setWordWrap(true);
    row->addWidget(text, 1);
    layout->addLayout(row);
    // Set only by a successful write, so this note stands under the green line: the tags were
    // written, but the write cannot be undone.
    if (r.undoUnavailable) {
        auto* note = InspectorStyle::label(*r.undoUnavailable, TextStyle::caption, GradeStyle::orange());
        note->setObjectName(QStringLiteral("undoUnavailable"));
        note->setWordWrap(true);
        layout->addWidget(note);
    }
}
