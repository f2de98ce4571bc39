/*
 * Shows the library's state in one strip: an icon, a progress bar, a line of text and a row of
 * coloured counts. Four view model signals lead to update(), which asks StatusText for the state
 * and sets these parts from the answer. A failed launch goes to showNotice() instead, which
 * replaces only the icon and text until the next update().
 */
#include "App/Library/StatusBarView.h"

#include <algorithm>
#include <cmath>

#include <QFrame>
#include <QHBoxLayout>
#include <QProgressBar>

#include "App/Library/LibraryViewModel.h"
#include "App/Library/StatusText.h"
#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"

StatusBarView::StatusBarView(LibraryViewModel& library, QWidget* parent)
    : QWidget(parent), library_(library) {
    // The layout is installed on this widget, so the parentless widgets added to it below become
    // its children and are deleted with it.
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(8);
    icon_ = new QLabel;
    progress_ = new QProgressBar;
    progress_->setFixedWidth(120);
    progress_->setMaximumHeight(10);
    progress_->setTextVisible(false);
    progress_->setVisible(false);
    text_ = new QLabel;
    // Messages can come from elsewhere; as plain text, a "<" in one is shown instead of being read
    // as markup.
    text_->setTextFormat(Qt::PlainText);
    layout->addWidget(icon_);
    layout->addWidget(progress_);
    layout->addWidget(text_);
    chips_ = new QWidget;
    chipsLayout_ = new QHBoxLayout(chips_);
    chipsLayout_->setContentsMargins(0, 0, 0, 0);
    chipsLayout_->setSpacing(12);
    layout->addWidget(chips_);
    layout->addStretch();
    // This update() hides QWidget::update(), so these signals refill the strip and do not merely
    // request a repaint.
    connect(&library_, &LibraryViewModel::scanStateChanged, this, &StatusBarView::update);
    connect(&library_, &LibraryViewModel::tracksChanged, this, &StatusBarView::update);
    connect(&library_, &LibraryViewModel::gradesChanged, this, &StatusBarView::update);
    connect(&library_, &LibraryViewModel::sourcesChanged, this, &StatusBarView::update);
    // Shown until the strip's next change.
    connect(&library_, &LibraryViewModel::launchFailed, this,
            [this](const QString& message) { showNotice(message, Tone::warning); });
    // Fills the strip before any signal arrives; it needs every member widget created above.
    update();
}

// The bar and the counts stay as the last update() left them.
void StatusBarView::showNotice(const QString& text, Tone tone) {
    switch (tone) {
    case Tone::done:
        icon_->setPixmap(Icons::symbol("checkmark.circle.fill", GradeStyle::green()).pixmap(14, 14));
        break;
    case Tone::info:
        icon_->setPixmap(
            Icons::symbol("info.circle", palette().color(QPalette::PlaceholderText)).pixmap(14, 14));
        break;
    case Tone::warning:
        icon_->setPixmap(Icons::symbol("exclamationmark.triangle.fill", GradeStyle::orange()).pixmap(14, 14));
        break;
    }
    noticeTone_ = tone;
    icon_->setVisible(true);
    text_->setText(text);
    text_->setVisible(true);
}

void StatusBarView::update() {
    // The icon and text are about to be replaced, so noticeTone() must stop reporting the old
    // notice.
    noticeTone_.reset();
    const auto status = StatusText::describe(library_);
    const bool scanning = library_.scanPhase().kind == ScanPhase::Kind::scanning;
    progress_->setVisible(scanning);
    if (scanning) {
        const auto fraction = library_.scanProgressFraction();
        // A range of 0..0 is Qt's busy bar, for a scan that has not counted its files yet.
        progress_->setRange(0, fraction ? 1000 : 0);
        // A fraction of 0.4567 becomes 457 of 1000. The clamp matters because QProgressBar ignores
        // a value outside its range.
        if (fraction)
            progress_->setValue(static_cast<int>(std::lround(std::clamp(*fraction, 0.0, 1.0) * 1000)));
    }
    icon_->setVisible(status.icon != nullptr);
    if (status.icon)
        icon_->setPixmap(Icons::symbol(status.icon, status.iconColor).pixmap(14, 14));
    text_->setText(status.text);
    text_->setVisible(!status.text.isEmpty());
    // takeAt() hands over the item but not its widget, so both are deleted, the widget first while
    // the item can still name it. It returns null once the row is empty.
    while (auto* item = chipsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    chips_->setVisible(status.showSummary);
    if (!status.showSummary)
        return;
    // With no text, as for an idle library with tracks, there is nothing to divide from the
    // counts.
    if (!status.text.isEmpty()) {
        auto* divider = new QFrame;
        divider->setFrameShape(QFrame::VLine);
        divider->setFixedHeight(12);
        chipsLayout_->addWidget(divider);
    }
    for (const auto& chip : StatusText::chips(library_)) {
        auto* value = new QLabel(QString::number(chip.value));
        QFont f = value->font();
        f.setBold(true);
        f.setStyleHint(QFont::Monospace);
        value->setFont(f);
        QPalette p = value->palette();
        // An invalid colour marks a count without a grade, such as the track total, and gets the
        // muted text colour.
        p.setColor(QPalette::WindowText,
                   chip.color.isValid() ? chip.color : p.color(QPalette::PlaceholderText));
        value->setPalette(p);
        auto* label = new QLabel(chip.label);
        label->setForegroundRole(QPalette::PlaceholderText);
        // One box holds both labels, so deleting it on the next rebuild removes the pair.
        auto* box = new QWidget;
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        row->addWidget(value);
        row->addWidget(label);
        chipsLayout_->addWidget(box);
    }
}
