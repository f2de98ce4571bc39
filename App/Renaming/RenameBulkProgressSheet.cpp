/*
 * Shows a bulk rename as it runs and then lists what happened to each file. The view model does
 * the renaming and holds all the state; the sheet starts it when shown, and each changed signal
 * leads to update(), which refreshes the labels, lets the list model catch up and picks the
 * running or the results page. The list model reads results straight from the view model, and a
 * delegate paints each row from its roles. Cancel goes directly to the view model, so the page
 * changes only when the phase does.
 */
#include "App/Renaming/RenameBulkProgressSheet.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QClipboard>
#include <QShortcut>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "App/Renaming/RenameBulkProgressViewModel.h"
#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"
#include "App/Shared/QtText.h"

using namespace KestruneCore;

// The processed files, as the model holds them.
class RenameResultListModel : public QAbstractListModel {
public:
    enum Role { ReasonRole = Qt::UserRole + 1, SucceededRole, NewNameRole };
    explicit RenameResultListModel(RenameBulkProgressViewModel& vm, QObject* parent)
        : QAbstractListModel(parent), vm_(vm) {}

    // Announces just the new rows: with 3 shown and 5 processed, rows 3 to 4 are inserted. shown_
    // is separate from the processed count because a view must see the row count change between
    // beginInsertRows and endInsertRows. The list only grows; a lower count is ignored.
    void sync() {
        const int have = shown_;
        const int now = vm_.processedCount();
        if (now > have) {
            beginInsertRows({}, have, now - 1);
            shown_ = now;
            endInsertRows();
        }
    }
    // A valid parent has no children, which keeps the list flat.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : shown_; }
    QVariant data(const QModelIndex& index, int role) const override {
        // Checked against shown_, not the results, since the view model may already hold files
        // that have not been announced to the view.
        if (!index.isValid() || index.row() >= shown_)
            return {};
        const auto& r = vm_.results()[static_cast<std::size_t>(index.row())];
        switch (role) {
        case Qt::DisplayRole:
            return shownText(r.oldName);
        case NewNameRole:
            return shownText(r.newName);
        case SucceededRole:
            return r.succeeded();
        case ReasonRole:
            // The reason serves two cases: why a rename failed, or why a successful one cannot be
            // undone. An ordinary success gives an empty value, which the delegate and the copy
            // shortcut take as no reason.
            if (const auto* f = std::get_if<RenameBulkProgressViewModel::Failure>(&r.kind))
                return QString::fromStdString(f->reason);
            if (const auto* s = std::get_if<RenameBulkProgressViewModel::Success>(&r.kind);
                s && s->notUndoable)
                return QObject::tr("Renamed, but cannot be undone: ") +
                       QString::fromStdString(*s->notUndoable);
            return {};
        default:
            return {};
        }
    }

private:
    RenameBulkProgressViewModel& vm_;
    int shown_ = 0;
};

namespace {

// One processed file: the outcome icon, old → new, and for a failure its reason in red.
class RenameResultRow : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Has to agree with the layout in paint: 8 above and below, one monospaced line, and for a
    // reason a gap of 2 plus two small lines. With line heights of 16 and 13 that is 60 pixels
    // with a reason and 32 without. A change to the spacing or the 0.85 font scale belongs in both
    // methods.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool reason = !index.data(RenameResultListModel::ReasonRole).toString().isEmpty();
        QFont small = option.font;
        small.setPointSizeF(small.pointSizeF() * 0.85);
        return {400, 8 + QFontMetrics(SheetDialog::monospaced(option.font)).height() +
                         (reason ? 2 + 2 * QFontMetrics(small).height() : 0) + 8};
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        // With the text cleared, the style draws only the item's background and selection, and the
        // row's own text goes on top without doubling.
        opt.text.clear();
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        painter->save();
        const bool ok = index.data(RenameResultListModel::SucceededRole).toBool();
        const QRect r = option.rect.adjusted(8, 8, -8, -8);
        Icons::symbol(ok ? "checkmark.circle.fill" : "xmark.circle.fill",
                      ok ? GradeStyle::green() : GradeStyle::red())
            .paint(painter, QRect(r.left() + 2, r.top(), 16, 16));
        const QFont m = SheetDialog::monospaced(option.font);
        const QFontMetrics mm(m);
        const int left = r.left() + 32;
        // The two names share what is left after a 40-pixel gap for the arrow. In a row 600 pixels
        // wide, r.right() is 591 and left is 40, so each name gets 255 pixels and the new one
        // starts at 335. The floor of 40 keeps the width positive in a very narrow list.
        const int half = std::max(40, (r.right() - left - 40) / 2);
        painter->setFont(m);
        painter->setPen(option.palette.color(QPalette::PlaceholderText));
        painter->drawText(QRect(left, r.top(), half, mm.height()), Qt::AlignLeft,
                          mm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, half));
        painter->drawText(QRect(left + half + 8, r.top(), 24, mm.height()), Qt::AlignCenter,
                          QStringLiteral("\u2192"));
        painter->setPen(option.palette.color(QPalette::Text));
        painter->drawText(
            QRect(left + half + 40, r.top(), half, mm.height()), Qt::AlignLeft,
            mm.elidedText(index.data(RenameResultListModel::NewNameRole).toString(), Qt::ElideMiddle, half));
        const QString reason = index.data(RenameResultListModel::ReasonRole).toString();
        if (!reason.isEmpty()) {
            QFont small = option.font;
            small.setPointSizeF(small.pointSizeF() * 0.85);
            painter->setFont(small);
            // Orange marks a file that was renamed but cannot be undone, red one that failed.
            painter->setPen(ok ? GradeStyle::orange() : GradeStyle::red());
            // Wrapping anywhere lets a long path without spaces break, within the two lines that
            // sizeHint reserves.
            painter->drawText(
                QRect(left, r.top() + mm.height() + 2, r.right() - left, 2 * QFontMetrics(small).height()),
                Qt::AlignLeft | Qt::TextWrapAnywhere, reason);
        }
        painter->restore();
    }
};

} // namespace

RenameBulkProgressSheet::RenameBulkProgressSheet(RenameBulkProgressViewModel& vm,
                                                 std::vector<RenamePlan> plans, QWidget* parent)
    : SheetDialog(parent), vm_(vm), plans_(std::move(plans)) {
    setWindowTitle(tr("Renaming files\u2026"));
    setMinimumSize(560, 360);
    resize(720, 520);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    title_ = makeTitle(QString(), 1.4);
    header->addWidget(title_);
    header->addStretch();
    counts_ = new QLabel;
    counts_->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(counts_);
    layout->addLayout(header);
    layout->addWidget(makeDivider());

    // The order of the pages matters: update() selects the running page as index 0 and the results
    // as index 1.
    content_ = new QStackedWidget;
    auto* running = new QWidget;
    auto* r = new QVBoxLayout(running);
    r->setContentsMargins(12, 12, 12, 12);
    r->setSpacing(16);
    bar_ = new QProgressBar;
    bar_->setTextVisible(false);
    r->addWidget(bar_);
    count_ = new QLabel;
    count_->setAlignment(Qt::AlignCenter);
    QFont cf = count_->font();
    cf.setBold(true);
    count_->setFont(cf);
    r->addWidget(count_);
    current_ = new QLabel;
    // A file name may contain characters that look like markup; plain text shows them as they are.
    current_->setTextFormat(Qt::PlainText);
    current_->setAlignment(Qt::AlignCenter);
    current_->setForegroundRole(QPalette::PlaceholderText);
    current_->setFont(SheetDialog::monospaced(current_->font()));
    r->addWidget(current_);
    r->addStretch();
    content_->addWidget(running);
    results_ = new QListView;
    resultModel_ = new RenameResultListModel(vm_, this);
    results_->setModel(resultModel_);
    results_->setItemDelegate(new RenameResultRow(results_));
    // Rows with a reason are taller, so the view has to ask for the size of each row instead of
    // reusing the first.
    results_->setUniformItemSizes(false);
    results_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The failure reasons are drawn, not labels: Ctrl+C copies the selected rows as text.
    auto* copy = new QShortcut(QKeySequence::Copy, results_);
    // Limits the shortcut to when the list itself has the focus.
    copy->setContext(Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, [this] {
        QStringList lines;
        for (const QModelIndex& index : results_->selectionModel()->selectedRows()) {
            // Builds the line from the same roles the delegate paints, in the form "old → new",
            // followed by ": reason" where there is one.
            QString line = index.data(Qt::DisplayRole).toString() + QStringLiteral(" \u2192 ") +
                           index.data(RenameResultListModel::NewNameRole).toString();
            if (const QString reason = index.data(RenameResultListModel::ReasonRole).toString();
                !reason.isEmpty())
                line += QStringLiteral(": ") + reason;
            lines << line;
        }
        QApplication::clipboard()->setText(lines.join('\n'));
    });
    content_->addWidget(results_);
    layout->addWidget(content_, 1);
    layout->addWidget(makeDivider());

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 12, 12, 12);
    footer->addStretch();
    cancel_ = new QPushButton(tr("Cancel"));
    // Keeps Enter from triggering Cancel through the dialog's automatic default button; Done is
    // the explicit default.
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, &vm_, &RenameBulkProgressViewModel::cancel);
    footer->addWidget(cancel_);
    done_ = new QPushButton(tr("Done"));
    done_->setDefault(true);
    connect(done_, &QPushButton::clicked, this, &RenameBulkProgressSheet::doneRequested);
    footer->addWidget(done_);
    layout->addLayout(footer);

    // This update() is the sheet's own and hides QWidget::update, so it refreshes the contents
    // rather than just requesting a repaint. The direct call below fills the labels before the
    // first signal arrives.
    connect(&vm_, &RenameBulkProgressViewModel::changed, this, &RenameBulkProgressSheet::update);
    update();
}

void RenameBulkProgressSheet::showEvent(QShowEvent* event) {
    SheetDialog::showEvent(event);
    // Started on show rather than in the constructor, when the widgets exist and the changed
    // signal is already connected.
    vm_.start(plans_);
}

void RenameBulkProgressSheet::update() {
    const bool running = vm_.phase() == RenameBulkProgressViewModel::Phase::running;
    title_->setText(running ? tr("Renaming files\u2026") : tr("Rename complete"));
    counts_->setVisible(!running);
    counts_->setText(tr("%1 succeeded \u00B7 %2 failed").arg(vm_.successCount()).arg(vm_.failureCount()));
    // A range of 0 to 0 would turn the bar into a busy indicator, so an empty run gets a maximum
    // of 1.
    bar_->setRange(0, std::max(1, vm_.totalCount()));
    bar_->setValue(vm_.processedCount());
    count_->setText(tr("%1 of %2").arg(vm_.processedCount()).arg(vm_.totalCount()));
    current_->setVisible(vm_.currentItem().has_value());
    // Eliding in the middle keeps both the start of a long name and its extension, within 600
    // pixels.
    if (vm_.currentItem())
        current_->setText(
            QFontMetrics(current_->font()).elidedText(*vm_.currentItem(), Qt::ElideMiddle, 600));
    // Runs at every update, also while the list is hidden, so the rows are in place before the
    // line below can bring up the results page.
    resultModel_->sync();
    content_->setCurrentIndex(running ? 0 : 1);
    cancel_->setVisible(running);
    done_->setVisible(!running);
}
