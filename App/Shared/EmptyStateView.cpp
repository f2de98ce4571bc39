/*
 * Builds a centred column of icon, title, subtitle and optional action, held in the middle by a
 * stretch above and below. The constructor fits the texts to a provisional width, and each resize
 * fits them again to the real one.
 */
#include "App/Shared/EmptyStateView.h"

#include <QVBoxLayout>

#include <algorithm>

#include "App/Shared/Icons.h"

EmptyStateView::EmptyStateView(const char* icon, const QString& title, const QString& subtitle,
                               QWidget* action, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(14);
    layout->addStretch();
    auto* symbol = new QLabel;
    QColor accent = palette().color(QPalette::Highlight);
    accent.setAlphaF(0.9f);
    symbol->setPixmap(Icons::symbol(icon, accent).pixmap(48, 48));
    symbol->setAlignment(Qt::AlignCenter);
    layout->addWidget(symbol);
    title_ = new QLabel(title);
    title_->setTextFormat(Qt::PlainText);
    QFont f = title_->font();
    // Scales the font in use, so a 10-point base gives a 13-point title.
    f.setPointSizeF(f.pointSizeF() * 1.3);
    f.setBold(true);
    title_->setFont(f);
    title_->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_, 0, Qt::AlignHCenter);
    title_->setWordWrap(true);
    subtitle_ = new QLabel(subtitle);
    auto* sub = subtitle_;
    sub->setTextFormat(Qt::PlainText);
    sub->setWordWrap(true);
    sub->setAlignment(Qt::AlignCenter);
    sub->setForegroundRole(QPalette::PlaceholderText);
    // Must follow the creation of both labels, which it reads. 440 gives margins of 40 and texts
    // 360 wide.
    fitTexts(440);
    layout->addWidget(sub, 0, Qt::AlignHCenter);
    if (action)
        layout->addWidget(action, 0, Qt::AlignHCenter);
    layout->addStretch();
}

QSize EmptyStateView::minimumSizeHint() const {
    // The labels have fixed widths, so the layout's own minimum would keep the view from shrinking
    // below its current texts. Only the height is taken from it.
    return QSize(120, QWidget::minimumSizeHint().height());
}

void EmptyStateView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitTexts(width());
}

// A fixed width lets the layout ask the wrapped texts for their height at that width; with only a
// maximum, an aligned label gets one line's height and a two-line text is cut through.
void EmptyStateView::fitTexts(int width) {
    const int side = width < 440 ? 12 : 40;
    layout()->setContentsMargins(side, 40, side, 40);
    // A view 300 wide gets margins of 12 and texts of 276; from 440 up the texts stay at 360, and
    // below 84 they stay at 60.
    const int textWidth = std::max(60, std::min(360, width - 2 * side));
    for (QLabel* label : {title_, subtitle_}) {
        // Changing a label's size asks for a new layout, so one that already fits is left alone
        // during resizes.
        if (label->width() == textWidth && label->minimumHeight() == label->heightForWidth(textWidth))
            continue;
        label->setFixedWidth(textWidth);
        label->setMinimumHeight(label->heightForWidth(textWidth));
    }
}
