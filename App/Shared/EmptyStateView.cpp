#include "App/Shared/EmptyStateView.h"

#include <QVBoxLayout>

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
    f.setPointSizeF(f.pointSizeF() * 1.3);
    f.setBold(true);
    title_->setFont(f);
    title_->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_);
    auto* sub = new QLabel(subtitle);
    sub->setTextFormat(Qt::PlainText);
    sub->setWordWrap(true);
    sub->setAlignment(Qt::AlignCenter);
    // A fixed width lets the layout ask the wrapped text for its height at that width; with only a
    // maximum, an aligned label gets one line's height and a two-line text is cut through.
    sub->setFixedWidth(360);
    sub->setMinimumHeight(sub->heightForWidth(360));
    sub->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(sub, 0, Qt::AlignHCenter);
    if (action)
        layout->addWidget(action, 0, Qt::AlignHCenter);
    layout->addStretch();
}
