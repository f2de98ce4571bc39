/*
 * Draws the conversion queue and turns clicks into calls on the ConverterViewModel, which owns the
 * state. The table model keeps no copy of the jobs: it reads them from the view model for each
 * cell, while update() rebuilds labels, buttons and the visible page. Clicks do not touch the
 * widgets; they call the view model, whose signals bring the new state back here. The constructor
 * must run both builders before its first update(), because update() writes to widgets they
 * create.
 */
#include "App/Converter/ConverterTab.h"
#include "App/Shared/QtText.h"

#include <QAbstractTableModel>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeView>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "App/Converter/ConverterViewModel.h"
#include "App/Shared/Icons.h"
#include "App/Shared/LinesDelegate.h"
#include "App/Shared/SidebarLayout.h"
#include "KestruneCore/Services/Conversion/ConversionQueue.h"

using namespace KestruneCore;

namespace {

QString upper(const std::string& s) {
    return qs(s).toUpper();
}

// The queue as rows: the job's state and names, what it does, and its remove button.
class QueueModel : public QAbstractTableModel {
public:
    // columnCount_ is not a column but the number of columns, 3, so a new column must be added
    // before it. The underscore keeps it apart from the columnCount() method.
    enum Column { jobColumn, kindColumn, removeColumn, columnCount_ };

    // A change to the queue resets the whole model, because the signal does not say which rows
    // came or went. Changes of job or run state leave the rows in place and only ask for a
    // repaint.
    explicit QueueModel(ConverterViewModel& converter, QObject* parent)
        : QAbstractTableModel(parent), converter_(converter) {
        connect(&converter_, &ConverterViewModel::queueChanged, this, [this] {
            beginResetModel();
            endResetModel();
        });
        // With three jobs this marks the cells from (0, 0) to (2, 2) as changed. An empty queue is
        // skipped, as its last row would be -1 and give an invalid index.
        const auto refresh = [this] {
            if (rowCount({}) > 0)
                emit dataChanged(index(0, 0), index(rowCount({}) - 1, columnCount_ - 1));
        };
        connect(&converter_, &ConverterViewModel::jobStatesChanged, this, refresh);
        // The start or end of a run changes no job data, but it switches the remove cells on or
        // off in flags().
        connect(&converter_, &ConverterViewModel::runStateChanged, this, refresh);
    }

    // Only the invisible root has rows. A job reports no children, which keeps the tree view a
    // flat list.
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(converter_.queue().size());
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : columnCount_; }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags f = Qt::ItemIsSelectable;
        // The remove button is off during a run.
        if (index.column() != removeColumn || !converter_.isRunning())
            f |= Qt::ItemIsEnabled;
        return f;
    }

    // The row is checked against the live queue because a view can still hold an index from before
    // the queue shrank, and the job is then fetched by plain subscript.
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount({}))
            return {};
        const ConversionJob& job = converter_.queue()[static_cast<std::size_t>(index.row())];
        switch (index.column()) {
        case jobColumn:
            if (role == Qt::DecorationRole)
                return statusIcon(job);
            // The delegate gets two lines for a normal job, such as "song.flac" and "→ song.m4a",
            // and a third with the reason once the job's id is in the failed map.
            if (role == LinesDelegate::kLinesRole) {
                QList<LinesDelegate::Line> lines{
                    {qs(job.sourceURL.filename().string()), LinesDelegate::Style::primary, true},
                    {QStringLiteral("\u2192 ") + qs(job.outputURL.filename().string()),
                     LinesDelegate::Style::secondary, true}};
                if (auto it = converter_.failedJobIDs().find(job.id); it != converter_.failedJobIDs().end())
                    lines.push_back({qs(it->second), LinesDelegate::Style::failure, false});
                return LinesDelegate::lines(lines);
            }
            // The failure reason takes the place of the full source path. Both are escaped because
            // Qt renders a tooltip that looks like rich text as markup, so a file name with a tag
            // in it would lose part of its text.
            if (role == Qt::ToolTipRole) {
                if (auto it = converter_.failedJobIDs().find(job.id); it != converter_.failedJobIDs().end())
                    return qs(it->second).toHtmlEscaped();
                return qs(job.sourceURL.string()).toHtmlEscaped();
            }
            // Display text is deliberately empty, since LinesDelegate gets its text through its
            // own role. Screen readers still receive the source file name.
            if (role == Qt::AccessibleTextRole || role == Qt::DisplayRole)
                return role == Qt::DisplayRole ? QVariant() : qs(job.sourceURL.filename().string());
            return {};
        case kindColumn:
            if (role == Qt::DisplayRole)
                return ConverterTab::kindLabel(job.kind);
            if (role == Qt::TextAlignmentRole)
                return QVariant::fromValue(Qt::AlignCenter);
            return {};
        case removeColumn:
            if (role == Qt::DecorationRole)
                return Icons::symbol("xmark.circle.fill");
            return {};
        default:
            return {};
        }
    }

    // Returns null for a row outside the queue. The pointer leads into the view model's own
    // vector, so it must not be kept past a change to the queue.
    const ConversionJob* job(int row) const {
        if (row < 0 || row >= rowCount({}))
            return nullptr;
        return &converter_.queue()[static_cast<std::size_t>(row)];
    }

private:
    // The first match wins, in the order completed, failed, current. A job in none of them gets
    // the grey circle, and when no job is current the empty optional equals no id.
    QIcon statusIcon(const ConversionJob& job) const {
        if (converter_.completedJobIDs().contains(job.id))
            return Icons::symbol("checkmark.circle.fill", QColor(30, 140, 60));
        if (converter_.failedJobIDs().contains(job.id))
            return Icons::symbol("xmark.octagon.fill", QColor(200, 30, 30));
        if (converter_.currentJobID() == job.id)
            return Icons::symbol("arrow.clockwise");
        return Icons::symbol("circle", QColor(150, 150, 150));
    }

    // Held by reference, so the view model has to outlive this model and the tab that shows it.
    ConverterViewModel& converter_;
};

// Makes a label at 0.88 of the default font size, so 10 points become 8.8. Plain text format keeps
// Qt from reading markup into the text.
QLabel* captionLabel(const QString& text, bool bold = false) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * 0.88);
    f.setBold(bold);
    l->setFont(f);
    return l;
}

} // namespace

ConverterTab::ConverterTab(ConverterViewModel& converter, PickFolder pickFolder, QWidget* parent)
    : QWidget(parent), converter_(converter), pickFolder_(std::move(pickFolder)) {
    // Calling an empty std::function throws, so a missing picker is replaced by the system folder
    // dialog. The dialog returns an empty string on cancel, which becomes nullopt.
    if (!pickFolder_)
        pickFolder_ = [this]() -> std::optional<std::string> {
            const QString dir = QFileDialog::getExistingDirectory(this, tr("Choose output folder"));
            if (dir.isEmpty())
                return std::nullopt;
            return dir.toStdString();
        };
    QVBoxLayout* column = layOutWithSidebar(this, buildSidebar());
    column->addWidget(buildHeader());
    column->addWidget(dividerLine(Qt::Horizontal));

    // File and device names end up in this label, so it is set to plain text. It wraps because one
    // entry may name several devices.
    notConvertible_ = new QLabel;
    notConvertible_->setTextFormat(Qt::PlainText);
    notConvertible_->setWordWrap(true);
    notConvertible_->setContentsMargins(12, 6, 12, 6);
    notConvertible_->setStyleSheet(QStringLiteral("color: #b42318;"));
    column->addWidget(notConvertible_);

    // The order of the pages matters: the empty page is added first and gets index 0, the list
    // gets index 1. update() and showsEmptyState() rely on these numbers.
    content_ = new QStackedWidget;
    auto* empty = new QWidget;
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setSpacing(12);
    emptyLayout->addStretch();
    auto* tray = new QLabel;
    tray->setPixmap(Icons::symbol("tray", QColor(150, 150, 150)).pixmap(48, 48));
    tray->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(tray);
    auto* none = new QLabel(tr("No files queued."));
    QFont nf = none->font();
    nf.setPointSizeF(nf.pointSizeF() * 1.2);
    none->setFont(nf);
    none->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(none);
    auto* hint = new QLabel(tr("Open the Sonmira tab, click any unsupported track, then click 'Send to "
                               "Converter \u2192' on the red badge."));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    hint->setFixedWidth(360);
    // Measured after word wrap is switched on, because the height depends on how the text breaks
    // at 360 pixels. Without this minimum the layout could squeeze the wrapped lines.
    hint->setMinimumHeight(hint->heightForWidth(360));
    hint->setForegroundRole(QPalette::PlaceholderText);
    emptyLayout->addWidget(hint, 0, Qt::AlignHCenter);
    emptyLayout->addStretch();
    content_->addWidget(empty);

    list_ = new QTreeView;
    auto* model = new QueueModel(converter_, list_);
    list_->setModel(model);
    list_->setRootIsDecorated(false);
    list_->setAlternatingRowColors(true);
    list_->setHeaderHidden(true);
    list_->setUniformRowHeights(true);
    list_->setItemDelegateForColumn(QueueModel::jobColumn, new LinesDelegate(list_));
    list_->setIconSize(QSize(18, 18));
    // The sections exist only once the model is set, so the header is configured after setModel().
    // Stretching the last section is turned off so that the spare width goes to the job column and
    // the remove column stays at 32 pixels.
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(QueueModel::jobColumn, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(QueueModel::kindColumn, QHeaderView::ResizeToContents);
    list_->header()->setSectionResizeMode(QueueModel::removeColumn, QHeaderView::Fixed);
    list_->header()->resizeSection(QueueModel::removeColumn, 32);
    // The remove icon is a painted cell and not a widget, so a click is recognised by its column.
    // The run state is asked again here, and a row that no longer exists yields null and is
    // ignored.
    connect(list_, &QTreeView::clicked, this, [this, model](const QModelIndex& index) {
        if (index.column() != QueueModel::removeColumn || converter_.isRunning())
            return;
        if (const ConversionJob* job = model->job(index.row()))
            converter_.remove(job->id);
    });
    content_->addWidget(list_);
    column->addWidget(content_, 1);

    // The five signals take no arguments and so share one pointer type, which lets a loop connect
    // them. The update named here is this class's own method, which hides QWidget::update() and
    // refreshes contents instead of just requesting a repaint.
    for (auto signal : {&ConverterViewModel::queueChanged, &ConverterViewModel::outputFolderURLChanged,
                        &ConverterViewModel::runStateChanged, &ConverterViewModel::jobStatesChanged,
                        &ConverterViewModel::notConvertibleChanged})
        connect(&converter_, signal, this, &ConverterTab::update);
    // No signal has arrived yet, so this first call gives the labels and buttons their text and
    // picks the page.
    update();
}

// Creates count_, failed_ and completed_ without text; update() fills them.
QWidget* ConverterTab::buildSidebar() {
    auto* bar = new QWidget;
    bar->setFixedWidth(240);
    // The background role is painted only when the widget fills its own background.
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::AlternateBase);
    auto* l = new QVBoxLayout(bar);
    l->setContentsMargins(12, 12, 12, 12);
    l->setSpacing(8);
    auto* title = captionLabel(tr("CONVERTER"), true);
    title->setForegroundRole(QPalette::PlaceholderText);
    l->addWidget(title);
    auto* queued = captionLabel(tr("Queued"));
    queued->setForegroundRole(QPalette::PlaceholderText);
    l->addWidget(queued);
    count_ = new QLabel;
    QFont f = count_->font();
    f.setPointSizeF(f.pointSizeF() * 1.5);
    count_->setFont(f);
    l->addWidget(count_);
    failed_ = captionLabel(QString());
    failed_->setStyleSheet(QStringLiteral("color: #c81e1e;"));
    l->addWidget(failed_);
    completed_ = captionLabel(QString());
    completed_->setStyleSheet(QStringLiteral("color: #1e8c3c;"));
    l->addWidget(completed_);
    l->addStretch();
    return bar;
}

// Lays out the folder button on the left and Clear, the hint and Convert on the right, pushed
// apart by the stretch. The folder and Convert buttons get their text in update().
QWidget* ConverterTab::buildHeader() {
    auto* bar = new QWidget;
    auto* l = new QHBoxLayout(bar);
    l->setContentsMargins(12, 8, 12, 8);
    l->setSpacing(10);
    folderButton_ = new QPushButton(Icons::symbol("folder"), QString());
    folderButton_->setToolTip(
        tr("Choose where converted files should be written. Originals are never modified."));
    connect(folderButton_, &QPushButton::clicked, this, &ConverterTab::chooseFolder);
    l->addWidget(folderButton_);
    l->addStretch();
    clearButton_ = new QPushButton(Icons::symbol("trash"), tr("Clear"));
    connect(clearButton_, &QPushButton::clicked, this, [this] { converter_.clear(); });
    l->addWidget(clearButton_);
    convertHint_ = new QLabel;
    convertHint_->setTextFormat(Qt::PlainText);
    convertHint_->setForegroundRole(QPalette::PlaceholderText);
    l->addWidget(convertHint_);
    convertButton_ = new QPushButton;
    convertButton_->setDefault(true);
    connect(convertButton_, &QPushButton::clicked, this, [this] { converter_.runAll(); });
    l->addWidget(convertButton_);
    return bar;
}

// A cancelled dialog or an empty path leaves the earlier folder in force.
void ConverterTab::chooseFolder() {
    if (auto folder = pickFolder_(); folder && !folder->empty())
        converter_.setOutputFolderURL(*folder);
}

// A path with a trailing slash has an empty filename(), so "/music/out/" falls back to its parent
// "/music/out" and still shows "out".
QString ConverterTab::outputFolderLabel() const {
    if (const auto& folder = converter_.outputFolderURL())
        return qs(folder->filename().empty() ? folder->parent_path().filename().string()
                                             : folder->filename().string());
    return tr("Choose output folder\u2026");
}

bool ConverterTab::showsEmptyState() const {
    return content_->currentIndex() == 0;
}

// Recomputes everything from the view model on each call and remembers nothing between calls, so
// the signals may arrive in any order or more than once.
void ConverterTab::update() {
    const std::size_t n = converter_.queue().size();
    // Gives "0 files", "1 file", "2 files".
    count_->setText(qs(fmt::format("{} file{}", n, n == 1 ? "" : "s")));
    const auto failed = converter_.failedJobIDs().size();
    failed_->setText(qs(fmt::format("{} failed", failed)));
    failed_->setVisible(failed > 0);
    const auto completed = converter_.completedJobIDs().size();
    completed_->setText(qs(fmt::format("{} completed", completed)));
    completed_->setVisible(completed > 0);

    folderButton_->setText(outputFolderLabel());
    const bool running = converter_.isRunning();
    // Completed jobs are not converted again: the button counts what a run would do.
    const std::size_t pending = converter_.pendingCount();
    clearButton_->setEnabled(!running && n > 0);
    if (running) {
        convertButton_->setIcon(Icons::symbol("arrow.clockwise"));
        convertButton_->setText(tr("Converting\u2026"));
    } else {
        convertButton_->setIcon(Icons::symbol("play.fill"));
        convertButton_->setText(pending > 0 ? qs(fmt::format("Convert {}", pending)) : tr("Convert"));
    }
    // Needs three things at once: no run in progress, at least one job left to convert and a
    // chosen folder.
    convertButton_->setEnabled(!running && pending > 0 && converter_.outputFolderURL().has_value());
    // A greyed-out button says why, beside it and in its tooltip.
    QString why;
    // The first reason that applies is shown, so a user with neither files nor folder is told
    // about the files first. With two jobs queued and none pending the text is "All queued files
    // are converted." If no case applies, the text stays empty and the button is enabled.
    if (running)
        why = tr("Converting\u2026");
    else if (n == 0)
        why = tr("Send tracks here from the library to convert them.");
    else if (pending == 0)
        why = n == 1 ? tr("The queued file is converted.") : tr("All queued files are converted.");
    else if (!converter_.outputFolderURL())
        why = tr("Choose an output folder first.");
    convertButton_->setToolTip(why.isEmpty() ? tr("Convert all queued files.") : why);
    convertHint_->setText(why);
    // The visible hint is left out during a run, when the button itself says so, and for an empty
    // queue, when the empty page explains what to do. The tooltip keeps the reason in both cases.
    convertHint_->setVisible(!why.isEmpty() && !running && n > 0);

    QStringList lines;
    for (const auto& entry : converter_.notConvertible()) {
        QStringList devices;
        for (const auto& d : entry.deviceNames)
            devices << qs(d);
        // Both values go into one arg() call, which replaces the markers in a single pass. With
        // two chained calls, a file name containing "%2" would be filled with the device names.
        lines << tr("%1: not convertible for %2").arg(qs(entry.fileName), devices.join(QStringLiteral(", ")));
    }
    notConvertible_->setText(lines.join(QLatin1Char('\n')));
    notConvertible_->setVisible(!lines.isEmpty());
    content_->setCurrentIndex(n == 0 ? 0 : 1);
}

// Collects the parts that the plan sets and joins them with " / ". A plan with codec AAC, a
// bitrate of 320000 and the extension m4a gives "Convert → .m4a / AAC 320 kbps / (lossy)".
QString ConverterTab::kindLabel(const ConversionKind& kind) {
    // The extension the output file really gets (MP4 audio is written as .m4a).
    const std::string extension = "." + ConversionQueue::outputExtension(kind);
    if (kind.isRemux())
        return qs("Remux \u2192 " + extension);
    // The plan is dereferenced without a check, so the remux case has to return before this line.
    const ConversionPlan& plan = *kind.plan();
    QStringList parts{qs("Convert \u2192 " + extension)};
    if (plan.targetCodec) {
        std::string codec = upper(toString(*plan.targetCodec)).toStdString();
        if (plan.targetBitrate)
            codec += fmt::format(" {} kbps", *plan.targetBitrate / 1000);
        parts << qs(codec);
    }
    // The "g" format drops trailing zeros: 44100 becomes "44.1 kHz" and 48000 becomes "48 kHz".
    if (plan.targetSampleRate)
        parts << qs(fmt::format("{:g} kHz", static_cast<double>(*plan.targetSampleRate) / 1000.0));
    // The bit depth is left out when a target codec is set, even if the plan holds both.
    if (plan.targetBitDepth && !plan.targetCodec)
        parts << qs(fmt::format("{}-bit", *plan.targetBitDepth));
    // One and two channels get a word, other counts a number, so 6 gives "6ch".
    if (plan.targetChannelCount) {
        const auto ch = *plan.targetChannelCount;
        parts << (ch == 1   ? QStringLiteral("mono")
                  : ch == 2 ? QStringLiteral("stereo")
                            : qs(fmt::format("{}ch", ch)));
    }
    if (plan.targetCodec)
        parts << QStringLiteral("(lossy)");
    return parts.join(QStringLiteral(" / "));
}
