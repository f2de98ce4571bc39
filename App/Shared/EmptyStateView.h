#pragma once

#include <QLabel>
#include <QWidget>

// The placeholder shown in place of content that does not exist yet.
class EmptyStateView : public QWidget {
    Q_OBJECT
public:
    EmptyStateView(const char* icon, const QString& title, const QString& subtitle, QWidget* action = nullptr,
                   QWidget* parent = nullptr);
    QString title() const { return title_->text(); }

private:
    QLabel* title_;
};
