/*
 * Shows the outcome of a library audit as a card with a sorted list of findings. setInputs() is
 * the single way in: it decides which of the prebuilt parts are visible and hands a changed report
 * to the model. The model orders the findings through an index table, and the delegate paints each
 * row and turns clicks on its painted button into a signal. The card translates that row back into
 * a finding and emits it; audits and fixes are only requested here, and their results come back
 * through setInputs().
 */
#include "App/USB/USBCompatibilityCard.h"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "App/Shared/Formatters.h"
#include "App/Shared/Icons.h"
#include "KestruneSupport/Unicode.h"

using namespace KestruneCore;
using USBStyle::Font;

namespace {

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// less than 0x80.
bool isASCII(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

// Shares ownership of the report and leaves it unchanged; only order_ is sorted, mapping a row to
// a position in the report's issues. The reset calls must enclose every change to report_ and
// order_, so that views drop their old indexes. A null report gives an empty list.
void CompatibilityIssueModel::setReport(std::shared_ptr<const CompatibilityReport> report) {
    beginResetModel();
    report_ = std::move(report);
    order_.clear();
    if (report_) {
        const auto& issues = report_->issues;
        // Keys once per finding: canonical composition only where a path is not plain ASCII.
        std::vector<std::string> keys;
        keys.reserve(issues.size());
        for (const auto& issue : issues) {
            const std::string& path = issue.fileURL.native();
            // The same name can be stored composed or decomposed, and normalising gives both forms
            // one sort key. ASCII text is its own NFC form, so it can skip the conversion.
            keys.push_back(isASCII(path) ? path : KestruneSupport::toNFC(path));
        }
        order_.resize(issues.size());
        for (std::size_t i = 0; i < issues.size(); ++i)
            order_[i] = static_cast<int>(i);
        // Deal breakers come first, then paths in byte order, so "B.mp3" sorts before "a.mp3".
        // With a warning on a.mp3, a deal breaker on z.wav and a warning on b.mp3, order_ becomes
        // 1, 0, 2. The stable sort keeps several findings of equal rank on one file in the
        // report's order.
        std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) {
            const bool da = issues[a].isDealBreaker(), db = issues[b].isDealBreaker();
            if (da != db)
                return da;
            return keys[a] < keys[b];
        });
    }
    endResetModel();
}

// Needs a report to be set. A row outside order_ throws std::out_of_range, and the returned
// reference is good only while the report lives.
const CompatibilityIssue& CompatibilityIssueModel::issue(int row) const {
    return report_->issues.at(order_.at(row));
}

int CompatibilityIssueModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(order_.size());
}

std::string CompatibilityIssueModel::displayName(const CompatibilityIssue& issue) {
    std::filesystem::path p = issue.fileURL;
    // A path with a trailing slash has an empty filename: "/Music/Set/" first becomes "/Music/Set"
    // and then yields "Set".
    if (p.filename().empty())
        p = p.parent_path();
    return p.filename().string();
}

QVariant CompatibilityIssueModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto& i = issue(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(displayName(i));
    case detailRole:
        return QString::fromStdString(i.detail);
    case hasFixRole:
        return i.suggestedFix.has_value();
    case dealBreakerRole:
        return i.isDealBreaker();
    default:
        return {};
    }
}

// Both paint() and editorEvent() take the button's place from here, so what is drawn is what
// reacts. QRect::right() is left + width - 1: a row at 0,0 of 300 by 40 has its right at 299,
// which puts the button at x 239, y 8.
QRect CompatibilityIssueDelegate::fixButtonRect(const QRect& row) {
    const int width = 56, height = 24;
    return QRect(row.right() - width - 4, row.top() + (row.height() - height) / 2, width, height);
}

QSize CompatibilityIssueDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The height is the same for every row; the uniform item sizes of the list and the height
    // computed in setInputs() both depend on that.
    return QSize(option.rect.width(), kRowHeight);
}

void CompatibilityIssueDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
    p->save();
    const QRect r = option.rect.adjusted(0, 2, 0, -2);
    const bool dealBreaker = index.data(CompatibilityIssueModel::dealBreakerRole).toBool();
    const bool hasFix = index.data(CompatibilityIssueModel::hasFixRole).toBool();
    const QIcon icon = Icons::symbol(dealBreaker ? "xmark.octagon.fill" : "exclamationmark.triangle.fill",
                                     dealBreaker ? USBStyle::red() : USBStyle::orange());
    icon.paint(p, QRect(r.left(), r.top() + 2, 16, 16));
    const int textLeft = r.left() + 24;
    // Text stops 8 pixels short of the button, or runs to the row's edge without one. The button
    // is placed from option.rect and not the inset `r`, because editorEvent() tests clicks against
    // option.rect.
    const int textRight = hasFix ? fixButtonRect(option.rect).left() - 8 : r.right();
    const QFont nameFont = USBStyle::font(Font::callout);
    const QFont detailFont = USBStyle::font(Font::caption);
    const QFontMetrics nm(nameFont), dm(detailFont);
    p->setFont(nameFont);
    p->setPen(option.palette.color(QPalette::WindowText));
    const QRect nameRect(textLeft, r.top(), textRight - textLeft, nm.height());
    p->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                nm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, nameRect.width()));
    p->setFont(detailFont);
    p->setPen(USBStyle::secondary());
    const QRect detailRect(textLeft, nameRect.bottom() + 2, textRight - textLeft, dm.height());
    p->drawText(detailRect, Qt::AlignLeft | Qt::AlignVCenter,
                dm.elidedText(index.data(CompatibilityIssueModel::detailRole).toString(), Qt::ElideRight,
                              detailRect.width()));
    if (hasFix) {
        QStyleOptionButton button;
        button.rect = fixButtonRect(option.rect);
        // The delegate is another class, so the card's translation context is named explicitly.
        button.text = QCoreApplication::translate("USBCompatibilityCard", "Fix\u2026");
        button.state = QStyle::State_Enabled | QStyle::State_Raised;
        button.palette = option.palette;
        QApplication::style()->drawControl(QStyle::CE_PushButton, &button, p);
    }
    // The view uses one painter for its rows, so the font and pen set here must not carry over to
    // the next one.
    p->restore();
}

// The button is only painted, so its clicks are worked out here: a left-button release inside its
// rectangle, on a row that has a fix. The event type is checked first because the cast to
// QMouseEvent is valid only for mouse events.
bool CompatibilityIssueDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
                                             const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease ||
        !index.data(CompatibilityIssueModel::hasFixRole).toBool())
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton ||
        !fixButtonRect(option.rect).contains(mouse->position().toPoint()))
        return false;
    emit fixClicked(index);
    return true;
}

std::string USBCompatibilityCard::summary(const CompatibilityReport& report) {
    return fmt::format(
        "{} \u00B7 {}",
        Formatters::counted(static_cast<std::size_t>(report.scannedFileCount), "audio file", "audio files"),
        Formatters::counted(report.issues.size(), "issue", "issues"));
}

USBCompatibilityCard::USBCompatibilityCard(QWidget* parent) : USBCard(tr("COMPATIBILITY"), parent) {
    setObjectName(QStringLiteral("compatibilityCard"));
    fixError_ = USBStyle::symbolLabel("exclamationmark.triangle.fill", USBStyle::orange(), QString(),
                                      Font::callout, USBStyle::orange());
    fixError_->setObjectName(QStringLiteral("fixError"));
    // Renaming the outer widget leaves its inner label named "text" by symbolLabel(). setInputs()
    // uses this pointer unchecked, so the lookup has to succeed.
    fixErrorText_ = fixError_->findChild<QLabel*>(QStringLiteral("text"));
    body()->addWidget(fixError_);

    progress_ = new QWidget;
    auto* pr = USBStyle::busyRow(tr("Auditing files\u2026"), USBStyle::secondary());
    pr->addStretch();
    progress_->setLayout(pr);
    body()->addWidget(progress_);

    summaryRow_ = new QWidget;
    auto* sr = new QHBoxLayout(summaryRow_);
    sr->setContentsMargins(0, 0, 0, 0);
    summary_ = USBStyle::label(QString(), Font::callout);
    summary_->setObjectName(QStringLiteral("summary"));
    sr->addWidget(summary_);
    sr->addStretch();
    auto* reaudit = new QPushButton(tr("Re-audit"));
    reaudit->setObjectName(QStringLiteral("reaudit"));
    connect(reaudit, &QPushButton::clicked, this, &USBCompatibilityCard::runRequested);
    sr->addWidget(reaudit);
    body()->addWidget(summaryRow_);

    allClear_ = USBStyle::symbolLabel("checkmark.seal.fill", USBStyle::green(),
                                      tr("All clear \u2014 every file passes the CDJ compatibility checks."),
                                      Font::callout, USBStyle::green());
    allClear_->setObjectName(QStringLiteral("allClear"));
    body()->addWidget(allClear_);

    list_ = new QListView;
    list_->setObjectName(QStringLiteral("issues"));
    list_->setModel(&model_);
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMouseTracking(true);
    QPalette pal = list_->palette();
    // A transparent base lets the card's own half-opaque fill show through the list.
    pal.setColor(QPalette::Base, Qt::transparent);
    list_->setPalette(pal);
    // setItemDelegate() does not take ownership, so the list is made the delegate's parent to have
    // it deleted along.
    auto* delegate = new CompatibilityIssueDelegate(list_);
    list_->setItemDelegate(delegate);
    connect(delegate, &CompatibilityIssueDelegate::fixClicked, this,
            [this](const QModelIndex& index) { emit fixRequested(model_.issue(index.row())); });
    body()->addWidget(list_);

    audit_ = new QPushButton(tr("Audit library"));
    audit_->setObjectName(QStringLiteral("audit"));
    connect(audit_, &QPushButton::clicked, this, &USBCompatibilityCard::runRequested);
    body()->addWidget(audit_, 0, Qt::AlignLeft);
    // shown_ is still unset, so this call cannot take the early return; it settles which parts are
    // visible at the start.
    setInputs({});
}

// A running audit shows only the progress row, even if an earlier report is still supplied.
// Otherwise a report shows the summary with either the all-clear line or the list, and no report
// leaves the audit button. The error row is independent of this choice and can appear beside any
// of them.
void USBCompatibilityCard::setInputs(const Inputs& in) {
    if (shown_ == in)
        return;
    // Must be read before shown_ is overwritten. It compares which report object is held, not its
    // contents, so a new result has to arrive as a new object.
    const bool newReport = !shown_ || shown_->report != in.report;
    shown_ = in;
    QStringList problems;
    if (in.fixError)
        problems << QString::fromStdString(*in.fixError);
    // An audit error shows only when there is neither a running audit nor a report; a fix error
    // shows in every state, on the first line if both are present.
    if (in.error && !in.isRunning && !in.report)
        problems << QString::fromStdString(*in.error);
    fixError_->setVisible(!problems.isEmpty());
    fixErrorText_->setText(problems.join(QLatin1Char('\n')));
    const bool showReport = !in.isRunning && in.report;
    progress_->setVisible(in.isRunning);
    summaryRow_->setVisible(showReport);
    allClear_->setVisible(showReport && in.report->issues.empty());
    list_->setVisible(showReport && !in.report->issues.empty());
    audit_->setVisible(!in.isRunning && !in.report);
    audit_->setEnabled(in.canRun);
    if (in.report)
        summary_->setText(QString::fromStdString(summary(*in.report)));
    // Other changes, such as progress or an error, leave the model alone, so the list is not reset
    // and keeps its scroll position.
    if (newReport) {
        model_.setReport(in.report);
        // The list is as tall as its rows up to kVisibleRows: three findings within that limit
        // take three row heights plus the frame's two edges. Beyond the limit the height stays put
        // and the scroll bar is allowed.
        const int rows = std::min(model_.rowCount(), kVisibleRows);
        list_->setFixedHeight(rows * CompatibilityIssueDelegate::kRowHeight + 2 * list_->frameWidth());
        list_->setVerticalScrollBarPolicy(model_.rowCount() > kVisibleRows ? Qt::ScrollBarAsNeeded
                                                                           : Qt::ScrollBarAlwaysOff);
    }
}
