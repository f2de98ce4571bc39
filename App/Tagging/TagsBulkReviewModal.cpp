#include "App/Tagging/TagsBulkReviewModal.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"
#include "App/Tagging/SafetyPresetPicker.h"
#include "App/Tagging/TagsBulkFilters.h"
#include "App/Tagging/TagsBulkReviewListModel.h"

using namespace KestruneCore;

namespace {

QColor gradeColor(const QString& letter) {
    if (letter == "A")
        return GradeStyle::green();
    if (letter == "B")
        return QColor(0x00, 0xC7, 0xBE); // mint
    if (letter == "C")
        return GradeStyle::yellow();
    if (letter == "D")
        return GradeStyle::orange();
    return GradeStyle::red();
}

// One track of the review: its checkbox, name, grade badge and change lines.
class TagsBulkReviewRow : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static QFont monoFont(const QFont& base) { return SheetDialog::monospaced(base, 0.85); }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const int lines = std::max<int>(
            1, static_cast<int>(index.data(TagsBulkReviewListModel::ChangeLinesRole).toStringList().size()));
        const int nameHeight = QFontMetrics(option.font).height();
        const int lineHeight = QFontMetrics(monoFont(option.font)).height() + 2;
        return {400, 6 + nameHeight + 4 + lines * lineHeight + 6};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        opt.text.clear();
        opt.features &= ~QStyleOptionViewItem::HasCheckIndicator;
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        painter->save();
        const QRect r = option.rect.adjusted(8, 6, -8, -6);
        QStyleOptionButton box;
        box.rect = checkRect(option);
        box.state =
            QStyle::State_Enabled |
            (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
        QApplication::style()->drawControl(QStyle::CE_CheckBox, &box, painter, opt.widget);

        const int left = box.rect.right() + 12;
        QFont bold = option.font;
        bold.setWeight(QFont::DemiBold);
        const QFontMetrics fm(bold);
        const QString name = index.data(Qt::DisplayRole).toString();
        const QString grade = index.data(TagsBulkReviewListModel::GradeRole).toString();
        int badgeWidth = 0;
        QFont badgeFont = option.font;
        badgeFont.setBold(true);
        badgeFont.setPointSizeF(option.font.pointSizeF() * 0.75);
        if (!grade.isEmpty())
            badgeWidth = QFontMetrics(badgeFont).horizontalAdvance(grade) + 12 + 8;
        const QRect nameRect(left, r.top(), r.right() - left - badgeWidth, fm.height());
        painter->setFont(bold);
        painter->setPen(option.palette.color(QPalette::Text));
        const QString shownName = fm.elidedText(name, Qt::ElideRight, nameRect.width());
        painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter, shownName);
        if (!grade.isEmpty()) {
            const QColor c = gradeColor(grade);
            const QFontMetrics bm(badgeFont);
            const QRect badge(left + fm.horizontalAdvance(shownName) + 8,
                              nameRect.center().y() - bm.height() / 2 - 2, bm.horizontalAdvance(grade) + 12,
                              bm.height() + 4);
            QColor fill = c;
            fill.setAlphaF(0.18f);
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(badge, badge.height() / 2.0, badge.height() / 2.0);
            painter->setFont(badgeFont);
            painter->setPen(c);
            painter->drawText(badge, Qt::AlignCenter, grade);
        }
        const QFont mono = monoFont(option.font);
        const QFontMetrics mm(mono);
        painter->setFont(mono);
        const QStringList lines = index.data(TagsBulkReviewListModel::ChangeLinesRole).toStringList();
        int y = nameRect.bottom() + 4;
        QColor secondary = option.palette.color(QPalette::PlaceholderText);
        if (lines.isEmpty()) {
            secondary.setAlphaF(0.7f);
            painter->setPen(secondary);
            painter->drawText(QRect(left, y, r.right() - left, mm.height()), Qt::AlignLeft,
                              QObject::tr("No changes"));
        }
        painter->setPen(secondary);
        for (const QString& line : lines) {
            painter->drawText(QRect(left, y, r.right() - left, mm.height()), Qt::AlignLeft,
                              mm.elidedText(line, Qt::ElideRight, r.right() - left));
            y += mm.height() + 2;
        }
        painter->restore();
    }

    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (!checkRect(option).adjusted(-4, -4, 4, 4).contains(mouse->position().toPoint()))
                return false;
        } else if (event->type() == QEvent::KeyPress) {
            if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Space)
                return false;
        } else {
            return false;
        }
        const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        return model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }

private:
    static QRect checkRect(const QStyleOptionViewItem& option) {
        const int size = QApplication::style()->pixelMetric(QStyle::PM_IndicatorWidth);
        return {option.rect.left() + 8, option.rect.top() + 6, size, size};
    }
};

} // namespace

TagsBulkReviewModal::TagsBulkReviewModal(TagsBulkReviewListModel& vm, const QString& undoNotice,
                                         const QString& skippedNotice, QWidget* parent)
    : SheetDialog(parent), vm_(vm) {
    setWindowTitle(tr("Review tag changes"));
    setMinimumSize(760, 540);
    resize(900, 640);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QVBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    header->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(makeTitle(tr("Review tag changes"), 1.25));
    titleRow->addStretch();
    auto* close = new QToolButton;
    close->setIcon(Icons::symbol("xmark.circle.fill"));
    close->setAutoRaise(true);
    close->setToolTip(tr("Close"));
    connect(close, &QToolButton::clicked, this, &TagsBulkReviewModal::closeRequested);
    titleRow->addWidget(close);
    header->addLayout(titleRow);
    auto* explainer = new QFrame;
    explainer->setObjectName("explainer");
    explainer->setStyleSheet("#explainer { background: rgba(128,128,128,0.12); border-radius: 7px; }");
    auto* explainerRow = new QHBoxLayout(explainer);
    explainerRow->setContentsMargins(10, 8, 10, 8);
    explainerRow->setSpacing(8);
    auto* info = new QLabel;
    info->setPixmap(Icons::symbol("info.circle").pixmap(16, 16));
    info->setAlignment(Qt::AlignTop);
    explainerRow->addWidget(info);
    auto* explainerText = new QVBoxLayout;
    explainerText->setSpacing(2);
    auto* what = new QLabel(tr("What this does"));
    QFont wf = what->font();
    wf.setWeight(QFont::DemiBold);
    what->setFont(wf);
    what->setForegroundRole(QPalette::PlaceholderText);
    auto* paragraph = new QLabel(
        tr("Embeds Velmora's analysed values \u2014 BPM, musical key (Camelot + standard), and quality "
           "grade \u2014 directly into each audio file's metadata. Uses ID3v2 for MP3, iTunes atoms for "
           "M4A/MP4, and Vorbis comments for FLAC. Original tag values are backed up; press Ctrl+Alt+Z "
           "afterwards to undo."));
    paragraph->setWordWrap(true);
    paragraph->setTextFormat(Qt::PlainText);
    paragraph->setForegroundRole(QPalette::PlaceholderText);
    explainerText->addWidget(what);
    explainerText->addWidget(paragraph);
    explainerRow->addLayout(explainerText, 1);
    header->addWidget(explainer);
    if (!undoNotice.isEmpty()) {
        undoNotice_ = new QLabel(undoNotice);
        undoNotice_->setTextFormat(Qt::PlainText);
        undoNotice_->setWordWrap(true);
        QPalette p = undoNotice_->palette();
        p.setColor(QPalette::WindowText, GradeStyle::orange());
        undoNotice_->setPalette(p);
        header->addWidget(undoNotice_);
    }
    if (!skippedNotice.isEmpty()) {
        skippedNotice_ = new QLabel(skippedNotice);
        skippedNotice_->setTextFormat(Qt::PlainText);
        skippedNotice_->setWordWrap(true);
        skippedNotice_->setForegroundRole(QPalette::PlaceholderText);
        header->addWidget(skippedNotice_);
    }
    layout->addLayout(header);
    layout->addWidget(makeDivider());

    auto* controls = new QVBoxLayout;
    controls->setContentsMargins(16, 8, 16, 8);
    controls->setSpacing(8);
    picker_ = new SafetyPresetPicker;
    connect(picker_, &SafetyPresetPicker::presetChosen, this,
            [this](SafetyPreset preset) { vm_.review().setSafetyPreset(preset); });
    controls->addWidget(picker_);
    filters_ = new TagsBulkFilters(vm_);
    controls->addWidget(filters_);
    summary_ = new QLabel;
    summary_->setTextFormat(Qt::PlainText);
    summary_->setForegroundRole(QPalette::PlaceholderText);
    controls->addWidget(summary_);
    layout->addLayout(controls);
    layout->addWidget(makeDivider());

    list_ = new QListView;
    list_->setFrameShape(QFrame::NoFrame);
    list_->setModel(&vm_);
    list_->setItemDelegate(new TagsBulkReviewRow(list_));
    list_->setUniformItemSizes(false);
    list_->setLayoutMode(QListView::Batched);
    list_->setBatchSize(200);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(list_, 1);
    layout->addWidget(makeDivider());

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 12, 16, 12);
    selectAll_ = new QPushButton(tr("Select all"));
    selectAll_->setFlat(true);
    selectAll_->setAutoDefault(false);
    connect(selectAll_, &QPushButton::clicked, this, [this] { vm_.review().selectAll(); });
    deselectAll_ = new QPushButton(tr("Deselect all"));
    deselectAll_->setFlat(true);
    deselectAll_->setAutoDefault(false);
    connect(deselectAll_, &QPushButton::clicked, this, [this] { vm_.review().deselectAll(); });
    footer->addWidget(selectAll_);
    footer->addWidget(deselectAll_);
    footer->addStretch();
    cancel_ = new QPushButton(tr("Cancel"));
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &TagsBulkReviewModal::closeRequested);
    footer->addWidget(cancel_);
    write_ = new QPushButton;
    write_->setMinimumWidth(80);
    write_->setAutoDefault(false);
    connect(write_, &QPushButton::clicked, this, [this] {
        if (vm_.review().selectedVisibleCount() > 0)
            emit writeRequested(vm_.review().requestsForSelected());
    });
    footer->addWidget(write_);
    auto* writeShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    connect(writeShortcut, &QShortcut::activated, write_, [this] {
        if (write_->isEnabled())
            write_->click();
    });
    layout->addLayout(footer);

    // Escape is the sheet's cancel.
    connect(this, &SheetDialog::dismissRequested, this, &TagsBulkReviewModal::closeRequested);
    connect(&vm_, &TagsBulkReviewListModel::changed, this, &TagsBulkReviewModal::update);
    update();
}

void TagsBulkReviewModal::update() {
    picker_->setPreset(vm_.review().safetyPreset());
    summary_->setText(vm_.summaryLine());
    const int selected = vm_.review().selectedVisibleCount();
    write_->setText(tr("Write %1").arg(selected));
    write_->setEnabled(selected > 0);
}
