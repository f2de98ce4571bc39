/*
 * Lays out and drives a filterable list of feedback. User actions call subclass hooks that change
 * the view model or ask it to reload; when the view model reports a change, the subclass runs
 * sync(), which reads everything again, picks one page of the stack and creates the rows anew.
 * build() has to come first, since the widget pointers are null until then. syncingFilter_ keeps
 * sync()'s own change of the combo box from passing for the user's.
 */
#include "App/Roadmap/FeedbackListView.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Roadmap/FeedbackForm.h"
#include "App/Roadmap/RoadmapStyle.h"
#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"

namespace {

QLabel* secondaryLabel(const QString& text, qreal pointSize = 0) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignCenter);
    // A point size of 0 keeps the label's own size, so only the weight and colour are set.
    styleText(l, pointSize > 0 ? pointSize : l->font().pointSizeF(), QFont::Normal, secondaryTextColor());
    return l;
}

QLabel* symbol(const char* name, int size) {
    auto* l = new QLabel;
    l->setPixmap(Icons::symbol(name, secondaryTextColor()).pixmap(size, size));
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// A centred column between two flexible spacers.
QWidget* centred(const QList<QWidget*>& items, int spacing) {
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setSpacing(spacing);
    l->addStretch();
    for (QWidget* item : items)
        l->addWidget(item, 0, Qt::AlignHCenter);
    l->addStretch();
    return w;
}

// The success banner's tint: green at 0.08 under the content.
class Banner : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QColor c = GradeStyle::green();
        c.setAlphaF(0.08f);
        p.fillRect(rect(), c);
    }
};

// The rows' rounded card on the control background.
class RowCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(palette().color(QPalette::Base));
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

} // namespace

// Creates no widgets, because build() calls pure virtual hooks such as addRows(), which have no
// implementation yet while the base is being constructed. The subclass calls build() from its own
// constructor instead.
FeedbackListView::FeedbackListView(RoadmapViewModel& vm, QWidget* parent) : QWidget(parent), vm_(vm) {}

// The card takes ownership of content through its layout, so deleting the card during a rebuild
// removes the whole row.
QWidget* FeedbackListView::rowFrame(QWidget* content) {
    auto* card = new RowCard;
    auto* l = new QVBoxLayout(card);
    l->setContentsMargins(12, 12, 12, 12);
    l->addWidget(content);
    return card;
}

void FeedbackListView::build(const Texts& texts) {
    // Kept because showForm() needs the sheet height long after build() has returned.
    texts_ = texts;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QWidget;
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(24, 10, 24, 10);
    hl->setSpacing(12);
    hl->addWidget(secondaryLabel(tr("Filter:"), 12));
    filter_ = new QComboBox;
    filter_->setAccessibleName(tr("Filter"));
    filter_->setMaximumWidth(180);
    // "All" takes index 0, which moves the subclass's entries up by one: the first of them has
    // index 1.
    filter_->addItem(tr("All"));
    filter_->addItems(texts.filterEntries);
    hl->addWidget(filter_);
    hl->addStretch();
    refresh_ = new QToolButton;
    refresh_->setIcon(Icons::symbol("arrow.clockwise"));
    refresh_->setToolTip(tr("Refresh"));
    refresh_->setAutoRaise(true);
    hl->addWidget(refresh_);
    action_ = new QPushButton(Icons::symbol(texts.actionSymbol), texts.actionTitle);
    hl->addWidget(action_);
    outer->addWidget(header);
    outer->addWidget(makeDivider());

    banner_ = new Banner;
    auto* bl = new QHBoxLayout(banner_);
    bl->setContentsMargins(10, 10, 10, 10);
    bl->setSpacing(10);
    auto* tick = new QLabel;
    tick->setPixmap(Icons::symbol("checkmark.circle.fill", GradeStyle::green()).pixmap(16, 16));
    bl->addWidget(tick);
    bannerText_ = new QLabel;
    bannerText_->setTextFormat(Qt::PlainText);
    bannerText_->setWordWrap(true);
    styleText(bannerText_, 12, QFont::Normal);
    bl->addWidget(bannerText_, 1);
    bannerClose_ = new QToolButton;
    bannerClose_->setIcon(Icons::symbol("xmark.circle.fill", secondaryTextColor()));
    bannerClose_->setAutoRaise(true);
    bl->addWidget(bannerClose_);
    // Holds the banner together with the rule below it, so that sync() can hide both by hiding the
    // banner's parent.
    auto* bannerBox = new QWidget;
    auto* bbl = new QVBoxLayout(bannerBox);
    bbl->setContentsMargins(0, 0, 0, 0);
    bbl->setSpacing(0);
    bbl->addWidget(banner_);
    bbl->addWidget(makeDivider());
    outer->addWidget(bannerBox);

    // The pages are added in the order of the State values, because sync() uses the value as the
    // page index: loading 0, error 1, empty 2, list 3. A new state needs its page at the matching
    // place.
    states_ = new QStackedWidget;
    // Loading
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    spinner->setTextVisible(false);
    states_->addWidget(centred({spinner, secondaryLabel(QString::fromUtf8("Loading\u2026"))}, 8));
    // Error
    errorText_ = secondaryLabel({});
    retry_ = new QPushButton(tr("Retry"));
    states_->addWidget(centred({symbol("wifi.exclamationmark", 28), errorText_, retry_}, 12));
    // Empty
    emptyAction_ = new QPushButton(texts.actionTitle);
    states_->addWidget(
        centred({symbol(texts.emptySymbol, 32), secondaryLabel(texts.emptyText), emptyAction_}, 12));
    // List
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // A bar that is always there keeps the row width, and with it the wrapping of the texts, from
    // changing as the number of rows grows or shrinks.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    rowsHost_ = new QWidget;
    rowsLayout_ = new QVBoxLayout(rowsHost_);
    rowsLayout_->setContentsMargins(20, 20, 20, 20);
    rowsLayout_->setSpacing(8);
    scroll->setWidget(rowsHost_);
    states_->addWidget(scroll);
    outer->addWidget(states_, 1);

    // Connected only after the entries are in, since adding the first one already changes the
    // current index and would start a refresh.
    connect(filter_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // sync() sets the index too, and without the flag that would start another refresh. A
        // negative index means that nothing is selected.
        if (syncingFilter_ || index < 0)
            return;
        // The filter is set before the reload, so that the reload starts with the new status in
        // place.
        applyFilterIndex(index);
        refresh();
    });
    connect(refresh_, &QToolButton::clicked, this, [this] { refresh(); });
    connect(retry_, &QPushButton::clicked, this, [this] { refresh(); });
    connect(action_, &QPushButton::clicked, this, &FeedbackListView::showForm);
    connect(emptyAction_, &QPushButton::clicked, this, &FeedbackListView::showForm);
    connect(bannerClose_, &QToolButton::clicked, this, [this] { clearSuccess(); });
    rebuildRows();
    sync();
}

void FeedbackListView::showForm() {
    // form_ is a QPointer and turns null once the closed form has been deleted. While a form is
    // open, a second click only brings it to the front, and the typed text is kept.
    if (form_) {
        form_->raise();
        return;
    }
    form_ = makeForm();
    form_->setMinimumSize(520, texts_.sheetMinHeight);
    form_->resize(600, texts_.sheetMinHeight);
    // open() returns at once, unlike exec(), so the form's result arrives through its callback and
    // not here.
    form_->open();
}

QList<QWidget*> FeedbackListView::rows() const {
    QList<QWidget*> out;
    // The stretch at the end of the layout is an item without a widget, so it is left out.
    for (int i = 0; i < rowsLayout_->count(); ++i)
        if (QWidget* w = rowsLayout_->itemAt(i)->widget())
            out << w;
    return out;
}

void FeedbackListView::rebuildRows() {
    // takeAt() gives up only the layout item, so the widget and the item are released separately.
    // deleteLater() lets a row whose own signal led here finish its handler first; until then the
    // old row still exists, but rows() no longer returns it.
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    addRows(rowsLayout_);
    // Keeps a short list at the top instead of spreading its rows over the height.
    rowsLayout_->addStretch();
}

void FeedbackListView::sync() {
    syncingFilter_ = true;
    filter_->setCurrentIndex(filterIndex());
    syncingFilter_ = false;
    refresh_->setEnabled(!loading());

    const auto success = successMessage();
    banner_->parentWidget()->setVisible(success.has_value());
    bannerText_->setText(success.value_or(QString()));

    const auto error = errorMessage();
    // Loading is shown only while there is nothing to list: a refresh with three rows present and
    // no error stays on the list. An error, in contrast, replaces the list even when rows are
    // present.
    if (loading() && isEmpty())
        state_ = State::loading;
    else if (error)
        state_ = State::error;
    else if (isEmpty())
        state_ = State::empty;
    else
        state_ = State::list;
    errorText_->setText(error.value_or(QString()));
    states_->setCurrentIndex(static_cast<int>(state_));
    // Runs in every state, so the hidden list page also matches the view model.
    rebuildRows();
}
