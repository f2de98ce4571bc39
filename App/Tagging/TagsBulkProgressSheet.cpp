/*
 * Shows a write run on two stacked pages: progress while the view model has no summary, results
 * once it has one. Showing the sheet starts the view model, and its changed signal runs update(),
 * which reads the current values afresh instead of counting here. Cancel goes straight to the view
 * model, while Done is passed on as doneRequested for the owner to act on.
 */
#include "App/Tagging/TagsBulkProgressSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "App/Shared/GradeStyle.h"
#include "App/Shared/QtText.h"
#include "App/Tagging/TagsBulkProgressViewModel.h"

namespace {

// Changes a copy of the label's own palette, so its other colours are kept.
void setColor(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

} // namespace

TagsBulkProgressSheet::TagsBulkProgressSheet(TagsBulkProgressViewModel& vm, const QString& undoNotice,
                                             QWidget* parent)
    : SheetDialog(parent), vm_(vm), undoNotice_(undoNotice) {
    setWindowTitle(tr("Writing tags\u2026"));
    setMinimumSize(460, 220);
    resize(540, 260);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    title_ = makeTitle(QString(), 1.25);
    layout->addWidget(title_);
    body_ = new QStackedWidget;
    layout->addWidget(body_, 1);

    auto* progress = new QWidget;
    auto* p = new QVBoxLayout(progress);
    p->setContentsMargins(0, 0, 0, 0);
    p->setSpacing(12);
    bar_ = new QProgressBar;
    // The fraction is shown in thousandths, which moves the bar more smoothly than whole percents:
    // 0.375 becomes 375.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    p->addWidget(bar_);
    auto* countRow = new QHBoxLayout;
    count_ = new QLabel;
    count_->setForegroundRole(QPalette::PlaceholderText);
    countRow->addWidget(count_);
    countRow->addStretch();
    lastName_ = new QLabel;
    // File names are shown literally, even when they contain something that looks like markup.
    lastName_->setTextFormat(Qt::PlainText);
    lastName_->setForegroundRole(QPalette::PlaceholderText);
    lastName_->setFont(monospaced(lastName_->font(), 0.85));
    // update() shortens the name to this same width.
    lastName_->setMaximumWidth(300);
    countRow->addWidget(lastName_);
    p->addLayout(countRow);
    failedSoFar_ = new QLabel;
    setColor(failedSoFar_, GradeStyle::red());
    p->addWidget(failedSoFar_);
    auto* cancelRow = new QHBoxLayout;
    cancelRow->addStretch();
    cancel_ = new QPushButton(tr("Cancel"));
    // Keeps Cancel from becoming the default button that Enter presses.
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, &vm_, &TagsBulkProgressViewModel::cancel);
    cancelRow->addWidget(cancel_);
    p->addLayout(cancelRow);
    p->addStretch();
    // Added first, so it is page 0 and the completion page is page 1; update() selects them by
    // these numbers.
    body_->addWidget(progress);

    auto* completion = new QWidget;
    auto* c = new QVBoxLayout(completion);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(10);
    auto* statsRow = new QHBoxLayout;
    statsRow->setSpacing(24);
    // The order must match values and colors in update(), and the index that statText takes.
    const QString labels[4] = {tr("Accepted"), tr("Failed"), tr("Cancelled"), tr("Total")};
    for (int i = 0; i < 4; ++i) {
        auto* block = new QVBoxLayout;
        block->setSpacing(2);
        stats_[i] = new QLabel;
        QFont nf = stats_[i]->font();
        nf.setPointSizeF(nf.pointSizeF() * 1.6);
        nf.setWeight(QFont::DemiBold);
        stats_[i]->setFont(nf);
        auto* label = new QLabel(labels[i]);
        label->setForegroundRole(QPalette::PlaceholderText);
        block->addWidget(stats_[i]);
        block->addWidget(label);
        statsRow->addLayout(block);
    }
    statsRow->addStretch();
    c->addLayout(statsRow);
    undo_ = new QLabel;
    undo_->setTextFormat(Qt::PlainText);
    undo_->setWordWrap(true);
    setColor(undo_, GradeStyle::orange());
    c->addWidget(undo_);
    failuresBox_ = new QWidget;
    auto* f = new QVBoxLayout(failuresBox_);
    f->setContentsMargins(0, 0, 0, 0);
    f->addWidget(makeDivider());
    auto* heading = new QLabel(tr("Failures"));
    heading->setForegroundRole(QPalette::PlaceholderText);
    f->addWidget(heading);
    failureList_ = new QListWidget;
    failureList_->setMaximumHeight(120);
    failureList_->setWordWrap(true);
    f->addWidget(failureList_);
    c->addWidget(failuresBox_);
    c->addStretch();
    auto* doneRow = new QHBoxLayout;
    doneRow->addStretch();
    done_ = new QPushButton(tr("Done"));
    done_->setDefault(true);
    connect(done_, &QPushButton::clicked, this, &TagsBulkProgressSheet::doneRequested);
    doneRow->addWidget(done_);
    c->addLayout(doneRow);
    body_->addWidget(completion);

    // Escape presses Cancel while it is enabled, and nothing else.
    connect(this, &SheetDialog::dismissRequested, this, [this] {
        // Cancel can still be enabled on the hidden progress page after the run has ended, so the
        // summary is checked as well.
        if (!vm_.summary() && cancel_->isEnabled())
            cancel_->click();
    });
    connect(&vm_, &TagsBulkProgressViewModel::changed, this, &TagsBulkProgressSheet::update);
    // Fills the texts and picks the page before the first changed signal arrives.
    update();
}

// The run starts here and not in the constructor, so changed is already connected and the first
// page filled. It is called at each show event, so also when a hidden sheet is shown again.
void TagsBulkProgressSheet::showEvent(QShowEvent* event) {
    SheetDialog::showEvent(event);
    vm_.start();
}

// Takes 0 to 3 for accepted, failed, cancelled and total.
QString TagsBulkProgressSheet::statText(int which) const {
    return stats_[which]->text();
}

// Sets the whole sheet from the view model's present state, so it can be called at any time and
// repeatedly. Whether a summary exists decides which page is filled.
void TagsBulkProgressSheet::update() {
    const auto& summary = vm_.summary();
    title_->setText(summary ? tr("Done") : tr("Writing tags\u2026"));
    if (!summary) {
        body_->setCurrentIndex(0);
        // The cast drops the remainder: 0.4567 gives 456.
        bar_->setValue(static_cast<int>(vm_.fractionComplete() * 1000.0));
        count_->setText(tr("%1 of %2").arg(vm_.processed()).arg(vm_.total()));
        // Cutting in the middle keeps the start of the name and its extension readable.
        lastName_->setText(
            QFontMetrics(lastName_->font())
                .elidedText(vm_.lastWrittenName(), Qt::ElideMiddle, lastName_->maximumWidth()));
        const auto failed = vm_.failures().size();
        failedSoFar_->setVisible(failed > 0);
        failedSoFar_->setText(tr("%1 failed so far").arg(failed));
        cancel_->setText(vm_.isCancelling() ? tr("Cancelling\u2026") : tr("Cancel"));
        // Once cancelling has begun, neither another click nor Escape can send a second cancel.
        cancel_->setEnabled(!vm_.isCancelling());
        return;
    }
    body_->setCurrentIndex(1);
    const int values[4] = {summary->accepted, summary->failed, summary->cancelled, summary->total};
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    // Failed and cancelled take a warning colour only above zero. With 12 accepted, 0 failed and 3
    // cancelled, the numbers are green, muted and orange, and the total has the normal text
    // colour.
    const QColor colors[4] = {GradeStyle::green(), summary->failed > 0 ? GradeStyle::red() : secondary,
                              summary->cancelled > 0 ? GradeStyle::orange() : secondary,
                              palette().color(QPalette::WindowText)};
    for (int i = 0; i < 4; ++i) {
        stats_[i]->setText(QString::number(values[i]));
        setColor(stats_[i], colors[i]);
    }
    QStringList undoLines;
    // The notice for the whole launch matters only if some file was really written.
    if (!undoNotice_.isEmpty() && summary->accepted > 0)
        undoLines << undoNotice_;
    if (!vm_.notUndoable().empty()) {
        // Only the first file's reason is quoted: three such files give the count 3 followed by
        // the reason of the first. Passing count and reason in one arg call keeps a percent sign
        // and digit inside the reason from being taken for a placeholder.
        const auto count = vm_.notUndoable().size();
        const QString reason = QString::fromStdString(vm_.notUndoable().front().reason);
        undoLines << (count == 1
                          ? tr("1 written file cannot be undone: %1").arg(reason)
                          : tr("%1 written files cannot be undone: %2").arg(QString::number(count), reason));
    }
    undo_->setText(undoLines.join("\n"));
    undo_->setVisible(!undoLines.isEmpty());
    failuresBox_->setVisible(!vm_.failures().empty());
    // Comparing counts leaves a list that is already filled alone, so a repeated update does not
    // lose its selection or scroll position.
    if (failureList_->count() != static_cast<int>(vm_.failures().size())) {
        failureList_->clear();
        for (const auto& failure : vm_.failures())
            failureList_->addItem(shownPath(failure.url.filename()) + "\n" +
                                  QString::fromStdString(failure.reason));
    }
    // Cancel may have held the focus and is now on the hidden page, so the keyboard is handed to
    // Done.
    done_->setFocus();
}
